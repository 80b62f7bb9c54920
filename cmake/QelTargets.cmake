# Compiler settings shared by every target, and the helpers that sign, install and test them.

add_compile_definitions(UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0A00 WINVER=0x0A00)
add_compile_options(-Wall -Wextra -Wno-unknown-pragmas -Wno-cast-function-type)
# The project's own sources build clean, so a new warning stops the build (the SQLite amalgamation,
# the one outside source compiled here, is built with warnings off).
add_compile_options(-Werror)
# No path of the build machine goes into a binary (source names in log lines, debug info).
add_compile_options("-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=")
# No MinGW runtime DLL is shipped: the C and C++ runtimes and winpthreads are linked in.
add_link_options(-static -static-libgcc -static-libstdc++)
# Sections start on page boundaries in the file as in memory, so a loader can map an image's pages
# from the file, shared and clean. With the default 512-byte file alignment Wine cannot, and copies
# every page of every image into private memory (6 MB for the service library alone).
add_link_options(-Wl,--file-alignment,0x1000)

# Signs the target's PE file after every link with the build tree's test code-signing certificate.
function(qel_sign target)
    if(QEL_PKI_DIR)
        add_custom_command(TARGET ${target} POST_BUILD
            COMMAND "${PROJECT_SOURCE_DIR}/tools/sign-pe.sh" "${QEL_PKI_DIR}" "$<TARGET_FILE:${target}>"
            VERBATIM)
    endif()
endfunction()

# Moves a target's debug information (the build keeps -g) into "<file>.debug" beside it and strips
# it from the file itself, which keeps a link to it: the installed binary, and every process that
# maps it, carry no debug sections, while a debugger still finds them. Must come before qel_sign:
# changing the file afterwards would break its signature.
function(qel_split_debug target)
    add_custom_command(TARGET ${target} POST_BUILD
        COMMAND "${CMAKE_OBJCOPY}" --only-keep-debug "$<TARGET_FILE:${target}>" "$<TARGET_FILE:${target}>.debug"
        COMMAND "${CMAKE_OBJCOPY}" --strip-debug "--add-gnu-debuglink=$<TARGET_FILE:${target}>.debug"
                "$<TARGET_FILE:${target}>"
        VERBATIM)
endfunction()

# A deliverable is stripped, signed and installed into the product folder, with its debug
# information in a separate file beside it.
function(qel_deliverable target)
    set_property(GLOBAL APPEND PROPERTY QEL_DELIVERABLES ${target})
    qel_split_debug(${target})
    qel_sign(${target})
    install(TARGETS ${target} RUNTIME DESTINATION . COMPONENT deliverables
                              LIBRARY DESTINATION . COMPONENT deliverables)
    install(FILES "$<TARGET_FILE:${target}>.debug" DESTINATION . COMPONENT deliverables)
endfunction()

# A Windows program (wmain entry point).
function(qel_program target)
    target_link_options(${target} PRIVATE -municode)
endfunction()
