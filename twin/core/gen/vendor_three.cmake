# Copies the three.js files the browser view loads from the npm package (twin/web: npm ci) into
# the build tree, with SOURCE.txt naming the package and its version. Without the package the
# files are written empty, so the table still packs and the page says what failed to load.
#   cmake -DPKG=<node_modules/three> -DOUT=<build>/twin/web/vendor/three -P vendor_three.cmake
set(files LICENSE build/three.core.js build/three.module.js
          examples/jsm/controls/OrbitControls.js examples/jsm/environments/RoomEnvironment.js
          examples/jsm/loaders/GLTFLoader.js examples/jsm/utils/BufferGeometryUtils.js
          examples/jsm/utils/SkeletonUtils.js)
if(EXISTS "${PKG}/package.json")
  file(READ "${PKG}/package.json" pkg)
  string(JSON version GET "${pkg}" version)
  set(source "three ${version}, from the npm registry (twin/web/package-lock.json); the files are the package's own, unchanged.\n")
else()
  set(source "three is not installed (run scripts/install-deps.sh): these files are empty.\n")
endif()
foreach(f IN LISTS files)
  if(EXISTS "${PKG}/${f}")
    file(COPY_FILE "${PKG}/${f}" "${OUT}/${f}" ONLY_IF_DIFFERENT)
  else()
    get_filename_component(dir "${OUT}/${f}" DIRECTORY)
    file(MAKE_DIRECTORY "${dir}")
    file(WRITE "${OUT}/${f}.new" "")
    file(COPY_FILE "${OUT}/${f}.new" "${OUT}/${f}" ONLY_IF_DIFFERENT)
    file(REMOVE "${OUT}/${f}.new")
  endif()
endforeach()
file(WRITE "${OUT}/SOURCE.txt.new" "${source}")
file(COPY_FILE "${OUT}/SOURCE.txt.new" "${OUT}/SOURCE.txt" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}/SOURCE.txt.new")
