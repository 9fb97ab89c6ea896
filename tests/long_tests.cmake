# ctest time-outs of tests that run long by design, read by ctest after the
# suites' tests are listed. The suites' own 120 s hold the rest.
function(tarvel_long_test list name seconds)
  list(FIND ${list} "${name}" at)
  if(NOT at EQUAL -1)
    set_tests_properties("${name}" PROPERTIES TIMEOUT ${seconds})
  endif()
endfunction()

# Twenty whole operator sessions in one process: a minute or less on an idle
# machine, several minutes on a loaded one.
tarvel_long_test(host_tests_TESTS "OperatorWindowTest.TwentySessionsInOneRun" 900)
# Every merge type, each image built and opened through the driver.
tarvel_long_test(integration_tests_TESTS "DriverMergeTest.EachMergeTypeBuildsItsImageOnASimulatedUnit" 600)
# Five package formats of every merge type, each packed by tar or python3.
tarvel_long_test(control_tests_TESTS "FileMergeTest.PackagesOfTarAndPythonMergeOnEveryType" 600)
