# Installs the C++ library as a package: the public headers under include/corvane/ (in the source tree's
# layout, so their own includes resolve), the library, the CMake package corvane (target corvane::corvane)
# and a pkg-config file.
include(CMakePackageConfigHelpers)

# The public API: what <corvane/corvane.h> includes. Kernels, loop drivers, graph-building helpers and
# device kernels stay internal; a public header may include only headers of this list.
set(CORVANE_PUBLIC_HEADERS
  core/matrix.h core/vector.h core/state_dict.h core/matmul_kernels.h core/precision.h core/gemm.h core/gemm_bf16.h
  autograd/variable.h autograd/checkpoint.h
  device/device.h
  ops/ops.h ops/elementwise.h ops/normalization.h ops/attention.h ops/linear_attention.h ops/structural.h
  ops/kimi_kernel.h
  nn/module.h nn/init.h nn/layers.h nn/attention_layers.h nn/gpt2.h nn/attn_res_stack.h nn/kv_cache.h
  nn/optimizers.h nn/muon.h nn/schedules.h nn/param_groups.h nn/optimizer_settings.h
  io/safetensors.h)
foreach(header ${CORVANE_PUBLIC_HEADERS})
  get_filename_component(dir ${header} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/corvane/${dir})
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/include/corvane/corvane.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/corvane)

set(CORVANE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/corvane)
install(TARGETS corvane EXPORT corvaneTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(EXPORT corvaneTargets NAMESPACE corvane:: DESTINATION ${CORVANE_CMAKE_DIR})

set(CORVANE_SHARED ${BUILD_SHARED_LIBS})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/corvaneConfig.cmake.in
  ${PROJECT_BINARY_DIR}/corvaneConfig.cmake INSTALL_DESTINATION ${CORVANE_CMAKE_DIR})
# 0.x: a new minor version may break the API, so only patch releases of the requested minor match.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/corvaneConfigVersion.cmake COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/corvaneConfig.cmake ${PROJECT_BINARY_DIR}/corvaneConfigVersion.cmake
  DESTINATION ${CORVANE_CMAKE_DIR})

# pkg-config: the prefix is found from the file's own place, so the install can be moved. A static
# library brings its link requirements and the banner's symbol (see the library target) in Libs.
if(IS_ABSOLUTE ${CMAKE_INSTALL_LIBDIR})
  set(CORVANE_PC_PREFIX ${CMAKE_INSTALL_PREFIX})
else()
  file(RELATIVE_PATH CORVANE_PC_UP /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
  string(REGEX REPLACE "/$" "" CORVANE_PC_UP "${CORVANE_PC_UP}")
  set(CORVANE_PC_PREFIX "\${pcfiledir}/${CORVANE_PC_UP}")
endif()
set(CORVANE_PC_LINK "-fopenmp -lmvec -lm")
if(BUILD_SHARED_LIBS)
  set(CORVANE_PC_LIBS "-L\${libdir} -lcorvane")
  set(CORVANE_PC_LIBS_PRIVATE "${CORVANE_PC_LINK}")
else()
  set(CORVANE_PC_LIBS "-L\${libdir} -lcorvane -Wl,--undefined=corvane_banner ${CORVANE_PC_LINK}")
  set(CORVANE_PC_LIBS_PRIVATE "")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/corvane.pc.in ${PROJECT_BINARY_DIR}/corvane.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/corvane.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
