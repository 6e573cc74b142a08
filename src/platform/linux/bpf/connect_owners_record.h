// The record layout shared by the BPF program and its loader. Plain C types, fixed sizes, no
// padding left to the compiler, so both sides agree byte for byte.
#ifndef CORVANTIDE_CONNECT_OWNERS_RECORD_H
#define CORVANTIDE_CONNECT_OWNERS_RECORD_H

#define CVT_OWNER_RECORDS 65536
#define CVT_PENDING_CONNECTS 16384
#define CVT_COMM_LEN 16
#define CVT_EXE_NAME_LEN 64
#define CVT_UDP_SOCKETS 65536
// The ring of port events: 4 MiB holds over 100,000 of them, what a busy machine makes in the
// seconds before capture starts reading it.
#define CVT_PORT_EVENT_RING (4u << 20)

// What made the record.
#define CVT_EVENT_CONNECT 1
#define CVT_EVENT_SEND 2
#define CVT_EVENT_LISTEN 3
#define CVT_EVENT_BIND 4

// Port events, in the order the kernel made them: a socket takes a local port (a TCP connect or
// listen, a UDP bind or first send) or gives it back (a TCP socket's change to CLOSE, a UDP
// socket's release). UNSURE: a port was taken that the program could not read (a listen on a
// socket not yet bound); only the socket tables can tell.
#define CVT_PORT_OPEN 1
#define CVT_PORT_CLOSE 2
#define CVT_PORT_UNSURE 3

struct cvt_port_event {
    __u64 at_ns;       // CLOCK_MONOTONIC
    __u64 socket;      // the socket, the same value in its open and its close
    __u32 pid;         // the process that opened it; 0 for a close
    __u8 kind;         // CVT_PORT_*
    __u8 protocol;     // IPPROTO_TCP or IPPROTO_UDP
    __u16 local_port;  // host order; 0 for UNSURE
};

// One socket by its protocol and ends. The remote end is zero for a socket that is not connected
// (a UDP socket sending with sendto), so one such socket is one record.
struct cvt_owner_key {
    __u8 protocol;      // IPPROTO_TCP or IPPROTO_UDP
    __u8 family;        // AF_INET or AF_INET6 (IPv4 in the first 4 bytes of the address)
    __u16 local_port;   // host order
    __u16 remote_port;  // host order
    __u16 reserved;
    __u8 remote_addr[16];
};

struct cvt_owner_value {
    __u64 at_ns;     // CLOCK_MONOTONIC, when recorded
    __u64 start_ns;  // the process's start, since boot, so that a pid taken again is told apart
    __u32 pid;       // the process (thread group) id
    __u8 kind;       // CVT_EVENT_*
    __u8 reserved[3];
    __u8 local_addr[16];
    char comm[CVT_COMM_LEN];
    // The executable's file name at the time (after any exec), cut to the length; empty when unknown.
    char exe_name[CVT_EXE_NAME_LEN];
};

#endif
