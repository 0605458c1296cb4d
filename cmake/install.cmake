# Installation (GNUInstallDirs): libkvcmu.so with its SONAME link and
# development link, the public headers under include/kvcmu/, kvcomm and the
# simulator program with kvcomm's manual page and bash completion, a CMake
# package (find_package(KvCmu CONFIG) gives KvCmu::kvcmu) and kvcmu.pc.
# Everything installed is relocatable: cmake --install build --prefix P
# works for any P.
include(CMakePackageConfigHelpers)

install(TARGETS kvcmu EXPORT KvCmuTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/include/kvcmu
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")

# The programs find the library beside their prefix.
file(RELATIVE_PATH KVCMU_BIN_TO_LIB /x/${CMAKE_INSTALL_BINDIR} /x/${CMAKE_INSTALL_LIBDIR})
if(TARGET kvcomm)
  set_target_properties(kvcomm PROPERTIES INSTALL_RPATH "$ORIGIN/${KVCMU_BIN_TO_LIB}")
  install(TARGETS kvcomm RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # The manual page and the completion, kept beside the sources (the
  # kvcomm-docs target makes them again from the help texts).
  install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/tools/kvcomm/kvcomm.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/tools/kvcomm/kvcomm.bash-completion RENAME kvcomm
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
endif()
if(TARGET kvsim-run)
  install(TARGETS kvsim-run RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

set(KVCMU_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/KvCmu)
install(EXPORT KvCmuTargets NAMESPACE KvCmu:: DESTINATION ${KVCMU_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_SOURCE_DIR}/cmake/KvCmuConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/KvCmuConfig.cmake INSTALL_DESTINATION ${KVCMU_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/KvCmuConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/KvCmuConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/KvCmuConfigVersion.cmake
  DESTINATION ${KVCMU_CMAKE_DIR})

# kvcmu.pc names its prefix relative to its own folder.
file(RELATIVE_PATH KVCMU_PC_TO_PREFIX /x/${CMAKE_INSTALL_LIBDIR}/pkgconfig /x)
string(REGEX REPLACE "/$" "" KVCMU_PC_TO_PREFIX "${KVCMU_PC_TO_PREFIX}")
set(KVCMU_PC_PREFIX "\${pcfiledir}/${KVCMU_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/cmake/kvcmu.pc.in ${CMAKE_CURRENT_BINARY_DIR}/kvcmu.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kvcmu.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
