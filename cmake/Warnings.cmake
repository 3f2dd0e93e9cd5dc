# Warnings for the project's own sources only; the framework's module sources compiled into the
# same targets keep the framework's own settings.
set(QVN_WARNING_FLAGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual
                      -Wconversion -Wsign-compare -Wunused -Wreorder -Wno-missing-field-initializers)

function(qvn_warn_sources)
    set_source_files_properties(${ARGN} PROPERTIES COMPILE_OPTIONS "${QVN_WARNING_FLAGS}")
endfunction()
