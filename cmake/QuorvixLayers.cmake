# quorvix_public_headers(<target> <folder>)
#
# Each library's headers are reached only through the library: <folder> of the source tree is linked
# into an include root of its own in the build tree, which the target hands on to whoever links it. A
# file that includes "<folder>/X.h" compiles only when its target links the library of <folder>, so an
# include against the direction of the libraries (protocol/ including serial/, core/ including app/)
# fails to compile.
function(quorvix_public_headers target folder)
    set(root ${CMAKE_BINARY_DIR}/include/${folder})
    file(MAKE_DIRECTORY ${root})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${folder} ${root}/${folder} SYMBOLIC)
    target_include_directories(${target} PUBLIC ${root})
endfunction()
