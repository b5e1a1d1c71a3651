# Most test and replay programs declare no Qt meta-objects of their own (their fixtures' are in
# the fixture libraries): without moc they skip an autogen step and a compile of its output each.
function(kivo_moc_only_if_needed target source)
  file(STRINGS ${source} _meta REGEX "Q_OBJECT|Q_GADGET|Q_NAMESPACE")
  if(NOT _meta)
    set_target_properties(${target} PROPERTIES AUTOMOC OFF)
  endif()
endfunction()

# Sources of a folder, one unit per .h/.cpp pair; a unit added to the folder joins its target.
function(kivo_sources out dir)
  file(GLOB _srcs CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.h)
  list(FILTER _srcs EXCLUDE REGEX "/main\\.cpp$")
  set(${out} ${_srcs} PARENT_SCOPE)
endfunction()

# Every *_test.cpp of a test folder is its own executable, registered with CTest. The folder's
# *_fixture files are compiled once, into a library every test of the folder links.
function(kivo_add_tests dir)
  cmake_parse_arguments(ARG "" "" "LIBS;LABELS" ${ARGN})
  get_filename_component(_area ${dir} NAME)
  file(GLOB _tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  file(GLOB _fixtures CONFIGURE_DEPENDS ${dir}/*_fixture.cpp ${dir}/*_fixture.h)
  # The gateway launcher is a library of its own, shared by every area that starts kivo-gateway.
  list(FILTER _fixtures EXCLUDE REGEX "/gateway/gateway_fixture\\.(cpp|h)$")
  set(_fixture_lib "")
  set(_fixture_sources ${_fixtures})
  list(FILTER _fixture_sources INCLUDE REGEX "\\.cpp$")
  if(_fixture_sources)
    set(_fixture_lib ${_area}_test_fixtures)
    add_library(${_fixture_lib} STATIC ${_fixtures})
    target_link_libraries(${_fixture_lib} PUBLIC kivo_test_support ${ARG_LIBS})
  endif()
  set(_pch_owner "")
  foreach(_t ${_tests})
    get_filename_component(_name ${_t} NAME_WE)
    set(_target ${_area}_${_name})
    add_executable(${_target} ${_t})
    target_link_libraries(${_target} PRIVATE ${_fixture_lib} kivo_test_support ${ARG_LIBS})
    kivo_moc_only_if_needed(${_target} ${_t})
    # The tests of a folder share their compile flags, hence one set of precompiled headers.
    if(_pch_owner)
      kivo_precompile(${_target} REUSE_FROM ${_pch_owner})
    else()
      kivo_precompile(${_target} HEADERS ${KIVO_PCH_TESTS})
      set(_pch_owner ${_target})
    endif()
    gtest_discover_tests(${_target} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${_area};${ARG_LABELS}"
      ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
  endforeach()
endfunction()
