# Read by ctest after the discovered tests. Tests that build a veth pair take turns through a lock
# file (tests/support/netns.cpp), since every pair uses the same addresses; ctest, not knowing that,
# would give two of them its slots at once and leave one slot waiting on the lock. Marked here, they
# share one resource instead, so the other slots run the rest; and since one after another they are
# the longest chain of the run, they start first.
# The suites whose tests build one (test::VethNamespace, or the firewall tests' turn on its lock);
# tests that build namespaces of their own with their own addresses are not among them.
set(veth_suites Root[A-Za-z0-9]* CaptureFanout PcapFrameSource ChildProcessAgent ViewsAgent ApiBoundsAgent
    FloodAgent StopAgent StopAfterClockStep CaptureAgent FirewallAgent)
list(JOIN veth_suites "|" suites)
get_cmake_property(variables VARIABLES)
foreach(variable IN LISTS variables)
  if(NOT variable MATCHES "_tests_TESTS$")
    continue()
  endif()
  foreach(test IN LISTS ${variable})
    if(test MATCHES "^([A-Za-z0-9_]+/)?(${suites})\\.")
      set_tests_properties(${test} PROPERTIES RESOURCE_LOCK veth_pair COST 1000)
    endif()
  endforeach()
endforeach()
