# Makes an STL from an OpenSCAD file and has admesh check that it is closed: one part, no facet
# with an unconnected edge. KR5_SCAD in, KR5_STL out.
execute_process(COMMAND openscad -o ${KR5_STL} ${KR5_SCAD} RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE log)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "openscad could not make ${KR5_STL}:\n${log}")
endif()
execute_process(COMMAND admesh ${KR5_STL} RESULT_VARIABLE rc OUTPUT_VARIABLE report ERROR_QUIET)
if(NOT rc EQUAL 0 OR NOT report MATCHES "Total disconnected facets +: +0 " OR NOT report MATCHES "Number of parts +: +1 ")
  file(REMOVE ${KR5_STL})
  message(FATAL_ERROR "admesh finds ${KR5_STL} not closed:\n${report}")
endif()
