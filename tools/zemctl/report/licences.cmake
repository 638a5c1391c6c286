# Writes OUTPUT: the licence texts of the chart library and of what its bundle holds, from
# the npm install in MODULES. Run as cmake -DOUTPUT=... -DMODULES=... -P licences.cmake.
set(text "")
foreach(item echarts/LICENSE echarts/NOTICE zrender/LICENSE tslib/LICENSE.txt)
  if(EXISTS ${MODULES}/${item})
    file(READ ${MODULES}/${item} part)
    string(APPEND text "==== ${item} ====\n${part}\n")
  endif()
endforeach()
file(WRITE ${OUTPUT} "${text}")
