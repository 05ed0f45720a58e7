# Short runs of the libFuzzer targets as CTest tests (label fuzz-smoke). The fuzzers are
# built by the `fuzz` preset into build/fuzz; where they are missing the tests are
# skipped. Longer runs by hand: build/fuzz/fuzz_<target> tests/fuzz/corpus/<target>.
set(qv_fuzz_bin_dir ${PROJECT_SOURCE_DIR}/build/fuzz)
set(qv_fuzz_src_dir ${CMAKE_CURRENT_LIST_DIR})
set(qv_fuzz_smoke_seconds 5)
foreach(target IN ITEMS ip_network datetime json_text request_head
                        add_request remove_request list_changes_request confirm_request)
  set(dict "")
  if(target MATCHES "_request$")
    set(dict ${qv_fuzz_src_dir}/json.dict)
  elseif(target STREQUAL "request_head")
    set(dict ${qv_fuzz_src_dir}/http.dict)
  endif()
  add_test(NAME fuzz_smoke_${target}
           COMMAND ${qv_fuzz_src_dir}/smoke-run.sh ${qv_fuzz_bin_dir}/fuzz_${target}
                   ${qv_fuzz_src_dir}/corpus/${target}
                   ${CMAKE_CURRENT_BINARY_DIR}/fuzz-smoke/${target}
                   ${qv_fuzz_smoke_seconds} ${dict})
  set_tests_properties(fuzz_smoke_${target} PROPERTIES
    LABELS fuzz-smoke SKIP_RETURN_CODE 77 TIMEOUT 120)
endforeach()
