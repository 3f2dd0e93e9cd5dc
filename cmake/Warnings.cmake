# Warnings for the project's own sources only; the framework's module sources compiled into the
# same targets keep the framework's own settings.
set(QVN_WARNING_FLAGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual
                      -Wconversion -Wsign-compare -Wunused -Wreorder -Wno-missing-field-initializers)

# For the test command's builds: a warning in our own code fails them.
option(QVN_WARNINGS_AS_ERRORS "Treat warnings in the project's own sources as errors" OFF)
if(QVN_WARNINGS_AS_ERRORS)
    list(APPEND QVN_WARNING_FLAGS -Werror)
endif()

function(qvn_warn_sources)
    set_source_files_properties(${ARGN} PROPERTIES COMPILE_OPTIONS "${QVN_WARNING_FLAGS}")
endfunction()
