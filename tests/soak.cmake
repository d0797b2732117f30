# The soak run (tests/soak.sh): a long batch of conversions in worker
# processes over every format and damaged files. Not part of the ordinary
# run: label "soak", left out by ./zv test (ctest -LE soak); .ci/run runs it
# with a small count (ctest -L soak, SOAK_COUNT conversions, default 400).
if(TARGET zvconv)
  add_test(NAME soak_zvconv COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/soak.sh $<TARGET_FILE:zvconv>)
  set_tests_properties(soak_zvconv PROPERTIES LABELS soak TIMEOUT 3600
    ENVIRONMENT "ZARVEL_IOPROC_PATH=${ZV_FORMAT_DIR}")
endif()
