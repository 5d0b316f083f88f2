# Clipper2 2.0 with a Z value on every point, from build/deps/clipper2 of the source tree
# (scripts/install-deps.sh puts it there). Its sources make a static library of their own without
# our warnings; where the mirror had only its binary packages, their Z library serves instead.
set(KR5_CLIPPER2_DIR ${PROJECT_SOURCE_DIR}/build/deps/clipper2 CACHE PATH "Clipper2 2.0")
set(kr5_c2_src ${KR5_CLIPPER2_DIR}/CPP/Clipper2Lib)
if(EXISTS ${kr5_c2_src}/include/clipper2/clipper.h)
  file(GLOB kr5_c2_files ${kr5_c2_src}/src/clipper.engine.cpp ${kr5_c2_src}/src/clipper.core.cpp
       ${kr5_c2_src}/src/clipper.minkowski.cpp)
  add_library(kr5_clipper2 STATIC ${kr5_c2_files})
  target_include_directories(kr5_clipper2 SYSTEM PUBLIC ${kr5_c2_src}/include)
  target_compile_definitions(kr5_clipper2 PUBLIC USINGZ)
  target_compile_options(kr5_clipper2 PRIVATE -w)
  set_target_properties(kr5_clipper2 PROPERTIES UNITY_BUILD OFF)
elseif(EXISTS ${KR5_CLIPPER2_DIR}/usr/z/libClipper2Z.so.2)
  add_library(kr5_clipper2 SHARED IMPORTED)
  set_target_properties(kr5_clipper2 PROPERTIES IMPORTED_LOCATION ${KR5_CLIPPER2_DIR}/usr/z/libClipper2Z.so.2
                        INTERFACE_INCLUDE_DIRECTORIES ${KR5_CLIPPER2_DIR}/usr/include
                        INTERFACE_COMPILE_DEFINITIONS USINGZ)
else()
  message(FATAL_ERROR "Clipper2 is missing in ${KR5_CLIPPER2_DIR}: run scripts/install-deps.sh")
endif()
