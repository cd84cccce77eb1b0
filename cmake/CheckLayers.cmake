# cmake -DSOURCE_DIR=<tree> -P CheckLayers.cmake
#
# The libraries depend on each other one way only: a file may include headers of its own folder and of
# the folders below it, never of one above or beside it. Fails naming every include that breaks this.
cmake_minimum_required(VERSION 3.25)
set(allowed_settings settings)
set(allowed_serial serial)
set(allowed_protocol protocol)
set(allowed_core core protocol serial settings)
set(allowed_production production core protocol serial settings)
set(allowed_pool pool production core protocol serial settings)
set(allowed_cli cli pool production core protocol serial settings)
set(allowed_app app pool production core protocol serial settings)
set(allowed_tools tools)
# The dashboard reads the pool; nothing includes it.
set(allowed_line line pool production core protocol serial settings)

set(broken 0)
foreach(layer settings serial protocol core production pool cli app tools line)
    file(GLOB_RECURSE files ${SOURCE_DIR}/${layer}/*.cpp ${SOURCE_DIR}/${layer}/*.h)
    foreach(file ${files})
        file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<][a-z_]+/")
        foreach(line ${includes})
            string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([a-z_]+)/.*" "\\1" folder "${line}")
            if(NOT IS_DIRECTORY ${SOURCE_DIR}/${folder})
                continue() # a system header such as <sys/stat.h>
            endif()
            if(NOT folder IN_LIST allowed_${layer})
                file(RELATIVE_PATH name ${SOURCE_DIR} ${file})
                message("${name}: ${line}: ${layer}/ may not include ${folder}/ (it may include: ${allowed_${layer}})")
                math(EXPR broken "${broken} + 1")
            endif()
        endforeach()
    endforeach()
endforeach()
if(broken GREATER 0)
    message(FATAL_ERROR "${broken} include(s) against the direction of the libraries")
endif()
message("every include follows the direction of the libraries")
