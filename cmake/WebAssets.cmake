# The editor's page and the framework's two front-end scripts, installed into every bundle's
# "Contents/Resources/web" and staged at <build>/web-assets for the page's browser tests.
#
# Included from the project, this file defines qvn_add_web_assets(). Run with "cmake -P" it is the
# build-time helper: -DQVN_STEP=npm installs the npm packages, -DQVN_STEP=stage assembles the folder.

if(CMAKE_SCRIPT_MODE_FILE)
    if(QVN_STEP STREQUAL "npm")
        # Several build folders share one node_modules: serialise, then re-check under the lock.
        string(MD5 lock_id "${QVN_ROOT}")
        file(LOCK "${QVN_LOCK_DIR}/qvn-npm-${lock_id}.lock" GUARD PROCESS TIMEOUT 900)
        # npm keeps its own record of what it installed; one made from the current lock file (by
        # another build folder, or by "npm ci" run by hand) is as good as ours.
        set(installed "${QVN_ROOT}/node_modules/.package-lock.json")
        if(EXISTS "${installed}" AND "${installed}" IS_NEWER_THAN "${QVN_ROOT}/package-lock.json"
           AND EXISTS "${QVN_ROOT}/node_modules/juce-framework-frontend-mirror/index.js")
            file(TOUCH "${QVN_STAMP}")
            return()
        endif()
        find_program(npm_program npm)
        if(NOT npm_program)
            message(FATAL_ERROR "npm was not found. The editor's page needs the npm packages listed "
                "in package.json; install Node.js and npm (scripts/install-deps) and build again.")
        endif()
        message(STATUS "npm ci in ${QVN_ROOT}")
        execute_process(COMMAND "${npm_program}" ci --no-audit --no-fund
            WORKING_DIRECTORY "${QVN_ROOT}" RESULT_VARIABLE result)
        if(NOT result EQUAL 0)
            message(FATAL_ERROR "npm ci failed (${result}) in ${QVN_ROOT}")
        endif()
        file(TOUCH "${QVN_STAMP}")
    elseif(QVN_STEP STREQUAL "stage")
        set(mirror "${QVN_ROOT}/node_modules/juce-framework-frontend-mirror")
        file(GLOB licences "${mirror}/LICENSE*")
        foreach(required IN ITEMS "${mirror}/index.js" "${mirror}/check_native_interop.js")
            if(NOT EXISTS "${required}")
                message(FATAL_ERROR "${required} is missing; delete node_modules and build again")
            endif()
        endforeach()
        if(NOT licences)
            message(FATAL_ERROR "the licence of juce-framework-frontend-mirror is missing")
        endif()
        # Rebuilt from scratch so a page file removed from the sources leaves no stale copy.
        file(REMOVE_RECURSE "${QVN_DEST}")
        file(COPY "${QVN_ROOT}/Resources/web/" DESTINATION "${QVN_DEST}")
        file(COPY "${mirror}/index.js" "${mirror}/check_native_interop.js" ${licences}
            DESTINATION "${QVN_DEST}/juce")
        file(TOUCH "${QVN_STAMP}")
    else()
        message(FATAL_ERROR "unknown QVN_STEP '${QVN_STEP}'")
    endif()
    return()
endif()

set(QVN_WEB_ASSETS_SCRIPT "${CMAKE_CURRENT_LIST_FILE}")

# Stages the page at <build>/web-assets (target QVN1_WebAssets) and copies it into the bundle of
# each format target after it is built. A bundle is the binary's nearest ancestor folder named
# *.vst3 or *.lv2, else (the Standalone) the binary's own folder.
function(qvn_add_web_assets)
    set(root "${PROJECT_SOURCE_DIR}")
    set(staged "${CMAKE_BINARY_DIR}/web-assets")
    set(npm_stamp "${root}/node_modules/.qvn-npm-ci.stamp")
    set(stage_stamp "${CMAKE_BINARY_DIR}/CMakeFiles/qvn-web-assets.stamp")
    # Outside every build folder, so builds in several folders share it.
    set(lock_dir "$ENV{TMPDIR}")
    if(NOT lock_dir)
        set(lock_dir "/tmp")
    endif()

    add_custom_command(OUTPUT "${npm_stamp}"
        COMMAND "${CMAKE_COMMAND}" -DQVN_STEP=npm "-DQVN_ROOT=${root}" "-DQVN_STAMP=${npm_stamp}"
                "-DQVN_LOCK_DIR=${lock_dir}" -P "${QVN_WEB_ASSETS_SCRIPT}"
        DEPENDS "${root}/package.json" "${root}/package-lock.json"
        COMMENT "Installing the page's npm packages"
        VERBATIM)

    file(GLOB_RECURSE page_files CONFIGURE_DEPENDS "${root}/Resources/web/*")
    add_custom_command(OUTPUT "${stage_stamp}"
        COMMAND "${CMAKE_COMMAND}" -DQVN_STEP=stage "-DQVN_ROOT=${root}" "-DQVN_DEST=${staged}"
                "-DQVN_STAMP=${stage_stamp}" -P "${QVN_WEB_ASSETS_SCRIPT}"
        DEPENDS "${npm_stamp}" ${page_files} "${QVN_WEB_ASSETS_SCRIPT}"
        COMMENT "Staging the editor's page in ${staged}"
        VERBATIM)
    add_custom_target(QVN1_WebAssets ALL DEPENDS "${stage_stamp}")

    set(bundle_QVN1_VST3 "$<TARGET_FILE_DIR:QVN1_VST3>/../..")
    set(bundle_QVN1_LV2 "$<TARGET_FILE_DIR:QVN1_LV2>")
    set(bundle_QVN1Mono_LV2 "$<TARGET_FILE_DIR:QVN1Mono_LV2>")
    set(bundle_QVN1_Standalone "$<TARGET_FILE_DIR:QVN1_Standalone>")
    foreach(format IN ITEMS QVN1_VST3 QVN1_LV2 QVN1Mono_LV2 QVN1_Standalone)
        if(NOT TARGET ${format})
            continue()
        endif()
        set(dest "${bundle_${format}}/Contents/Resources/web")
        add_dependencies(${format} QVN1_WebAssets)
        # A changed page relinks the format target, which reruns the copy below.
        set_property(TARGET ${format} APPEND PROPERTY LINK_DEPENDS "${stage_stamp}")
        add_custom_command(TARGET ${format} POST_BUILD
            COMMAND "${CMAKE_COMMAND}" -E rm -rf "${dest}"
            COMMAND "${CMAKE_COMMAND}" -E copy_directory "${staged}" "${dest}"
            VERBATIM)
    endforeach()
endfunction()

# For a binary outside any *.vst3 or *.lv2 folder (tests, benchmarks), "the bundle" is the binary's own
# folder: copies the staged page beside it, as the formats have it.
function(qvn_ship_web_page target)
    add_dependencies(${target} QVN1_WebAssets)
    # A changed page relinks the target, which reruns the copy.
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${CMAKE_BINARY_DIR}/CMakeFiles/qvn-web-assets.stamp")
    add_custom_command(TARGET ${target} POST_BUILD
        COMMAND ${CMAKE_COMMAND} -E rm -rf $<TARGET_FILE_DIR:${target}>/Contents/Resources/web
        COMMAND ${CMAKE_COMMAND} -E copy_directory ${CMAKE_BINARY_DIR}/web-assets $<TARGET_FILE_DIR:${target}>/Contents/Resources/web
        VERBATIM)
endfunction()
