# The connect-time owner program: compiled for BPF by clang against the running kernel's types
# (vmlinux.h, dumped from its BTF into the build tree, never into the sources), linked by bpftool,
# which also writes the skeleton that the loader includes. CO-RE relocates the object at load, so
# the one built here loads on other kernels with BTF too.
find_program(CORVANTIDE_BPF_CLANG NAMES clang-19 clang)
find_program(CORVANTIDE_BPFTOOL NAMES bpftool PATHS /usr/sbin /sbin)
if(NOT CORVANTIDE_BPF_CLANG OR NOT CORVANTIDE_BPFTOOL)
  message(FATAL_ERROR "The eBPF program needs clang and bpftool (scripts/install-deps.sh installs them)")
endif()
set(CORVANTIDE_KERNEL_BTF /sys/kernel/btf/vmlinux CACHE FILEPATH "Kernel BTF that vmlinux.h is dumped from")
if(NOT EXISTS ${CORVANTIDE_KERNEL_BTF})
  message(FATAL_ERROR "No kernel BTF at ${CORVANTIDE_KERNEL_BTF}: the eBPF program is built against it")
endif()

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(bpf_arch x86)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(bpf_arch arm64)
else()
  set(bpf_arch ${CMAKE_SYSTEM_PROCESSOR})
endif()

set(BPF_SOURCE_DIR ${PROJECT_SOURCE_DIR}/src/platform/linux/bpf)
set(BPF_OUT ${CMAKE_CURRENT_BINARY_DIR}/generated/bpf)
file(MAKE_DIRECTORY ${BPF_OUT})

add_custom_command(OUTPUT ${BPF_OUT}/vmlinux.h
  COMMAND sh -c "\"$0\" btf dump file \"$1\" format c > vmlinux.h.part" ${CORVANTIDE_BPFTOOL} ${CORVANTIDE_KERNEL_BTF}
  COMMAND ${CMAKE_COMMAND} -E rename vmlinux.h.part vmlinux.h
  WORKING_DIRECTORY ${BPF_OUT} VERBATIM
  COMMENT "Dumping the kernel's types for the eBPF program")
add_custom_command(OUTPUT ${BPF_OUT}/connect_owners.bpf.o
  COMMAND ${CORVANTIDE_BPF_CLANG} -g -O2 -target bpf -D__TARGET_ARCH_${bpf_arch} -Wall -Werror
          -I${BPF_OUT} -I${BPF_SOURCE_DIR} -c ${BPF_SOURCE_DIR}/connect_owners.bpf.c -o connect_owners.bpf.o
  DEPENDS ${BPF_SOURCE_DIR}/connect_owners.bpf.c ${BPF_SOURCE_DIR}/connect_owners_record.h ${BPF_OUT}/vmlinux.h
  WORKING_DIRECTORY ${BPF_OUT} VERBATIM
  COMMENT "Compiling the connect-time owner program for BPF")
# Linking drops the DWARF that -g added for BTF, so the skeleton embeds a small object.
add_custom_command(OUTPUT ${BPF_OUT}/connect_owners.skel.h
  COMMAND ${CORVANTIDE_BPFTOOL} gen object connect_owners.linked.o connect_owners.bpf.o
  COMMAND sh -c "\"$0\" gen skeleton connect_owners.linked.o name connect_owners_bpf > connect_owners.skel.h.part"
          ${CORVANTIDE_BPFTOOL}
  COMMAND ${CMAKE_COMMAND} -E rename connect_owners.skel.h.part connect_owners.skel.h
  DEPENDS ${BPF_OUT}/connect_owners.bpf.o
  WORKING_DIRECTORY ${BPF_OUT} VERBATIM
  COMMENT "Generating the eBPF skeleton")
target_sources(corvantide_core PRIVATE ${BPF_OUT}/connect_owners.skel.h)
target_include_directories(corvantide_core PRIVATE ${BPF_OUT} ${BPF_SOURCE_DIR})
