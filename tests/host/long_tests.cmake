# ctest time-outs of host tests that run long by design (read by ctest after
# the suite's tests are listed).
# Twenty whole operator sessions in one process: a minute or less on an idle
# machine, several minutes on a loaded one.
list(FIND host_tests_TESTS "OperatorWindowTest.TwentySessionsInOneRun" at)
if(NOT at EQUAL -1)
  set_tests_properties("OperatorWindowTest.TwentySessionsInOneRun" PROPERTIES TIMEOUT 900)
endif()
