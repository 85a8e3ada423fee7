# Read by ctest after the discovered tests (CMakeLists.txt appends the calls below this text): gives
# each test of a program its labels and marks the tests that must run alone.
#
# A test named after a database server (the dialect suffix of a parameterised test, before the comment
# gtest_discover_tests adds) needs that server:
# "/postgresql" adds the labels db and pg, "/mysql" db and mysql. Each such test has a database of its
# own on the shared servers (marlo/test/db/TestDatabase.hpp), so they run side by side; the ones that
# stop or restart a server for everybody run alone.
set(corvan_serial_tests "[.]PoolRecoversFromAServerRestart/" "[.]DatabaseDownFor30sUnderLoad/")

# corvan_label_tests(PROGRAM "LABEL,LABEL"): PROGRAM_TESTS is the list gtest_discover_tests made.
function(corvan_label_tests program labels)
  string(REPLACE "," ";" labels "${labels}")
  foreach(test IN LISTS ${program}_TESTS)
    set(all ${labels})
    if(test MATCHES "/postgresql( |$)")
      list(APPEND all db pg)
    elseif(test MATCHES "/mysql( |$)")
      list(APPEND all db mysql)
    endif()
    if(all)
      set_tests_properties("${test}" PROPERTIES LABELS "${all}")
    endif()
    foreach(serial IN LISTS corvan_serial_tests)
      if(test MATCHES "${serial}")
        set_tests_properties("${test}" PROPERTIES RUN_SERIAL TRUE)
      endif()
    endforeach()
  endforeach()
endfunction()

