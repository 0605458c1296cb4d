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
# The docking service: its systemd unit (the programs' path filled in at
# install time, so that --prefix holds), the udev rule of the cradles, the
# service's user and group, and an example configuration. systemd and udev
# read /usr/lib (and /etc); below another prefix point KVCMU_SYSTEMD_UNITDIR
# and KVCMU_UDEV_RULESDIR there.
if(TARGET kvcomm)
  set(KVCMU_SYSTEMD_UNITDIR lib/systemd/system CACHE STRING "Where the systemd unit goes (relative: below the prefix)")
  set(KVCMU_UDEV_RULESDIR lib/udev/rules.d CACHE STRING "Where the udev rule goes (relative: below the prefix)")
  set(KVCMU_SYSUSERSDIR lib/sysusers.d CACHE STRING "Where the sysusers.d file goes (relative: below the prefix)")
  set(KVCMU_DEPLOY ${CMAKE_CURRENT_SOURCE_DIR}/deploy)
  install(CODE "
    set(KVCMU_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    if(\"\${CMAKE_INSTALL_PREFIX}\" STREQUAL \"/usr\")
      set(KVCMU_SYSCONFDIR /etc)
    else()
      set(KVCMU_SYSCONFDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SYSCONFDIR}\")
    endif()
    set(unitdir \"${KVCMU_SYSTEMD_UNITDIR}\")
    if(NOT IS_ABSOLUTE \"\${unitdir}\")
      set(unitdir \"\${CMAKE_INSTALL_PREFIX}/\${unitdir}\")
    endif()
    configure_file(\"${KVCMU_DEPLOY}/kvcomm-dock.service.in\" \"\$ENV{DESTDIR}\${unitdir}/kvcomm-dock.service\" @ONLY)
    message(STATUS \"Installing: \$ENV{DESTDIR}\${unitdir}/kvcomm-dock.service\")
  ")
  install(FILES ${KVCMU_DEPLOY}/70-kvcomm-cradles.rules DESTINATION ${KVCMU_UDEV_RULESDIR})
  install(FILES ${KVCMU_DEPLOY}/kvcomm-dock.sysusers RENAME kvcomm-dock.conf DESTINATION ${KVCMU_SYSUSERSDIR})
  install(FILES ${KVCMU_DEPLOY}/dock.ini.example DESTINATION ${CMAKE_INSTALL_DATADIR}/kvcomm)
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
