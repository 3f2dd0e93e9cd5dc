# The editor's web-view layer: the plug-in side (compiled into the core library, no GTK or WebKit in
# it) and the helper process that owns GTK and WebKitGTK, shipped beside every plug-in binary.

set(qvn_weblayer_sources
    ${CMAKE_CURRENT_LIST_DIR}/WebBrowserComponent.cpp
    ${CMAKE_CURRENT_LIST_DIR}/DesktopScale.cpp
    ${CMAKE_CURRENT_LIST_DIR}/HelperTransport.cpp
    ${CMAKE_CURRENT_LIST_DIR}/PageJson.cpp
    ${CMAKE_CURRENT_LIST_DIR}/VisibilityWatch.cpp
    ${CMAKE_CURRENT_LIST_DIR}/WebRelays.cpp
    ${CMAKE_CURRENT_LIST_DIR}/XEmbedMessage.cpp
    ${CMAKE_CURRENT_LIST_DIR}/XErrorTrap.cpp)
target_sources(QVN1 PRIVATE ${qvn_weblayer_sources})
qvn_warn_sources(${qvn_weblayer_sources})
# Page messages are read with a parser that has limits (Debian: nlohmann-json3-dev, header only).
find_package(nlohmann_json 3.11 REQUIRED)
target_link_libraries(QVN1 PRIVATE nlohmann_json::nlohmann_json)

pkg_check_modules(QVN_WEBVIEW_DEPS REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)

add_executable(qvn_webview_helper ${CMAKE_CURRENT_LIST_DIR}/helper/WebViewHelper.cpp)
set_target_properties(qvn_webview_helper PROPERTIES
    OUTPUT_NAME qvn-webview-helper
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/WebLayer)
target_link_libraries(qvn_webview_helper PRIVATE PkgConfig::QVN_WEBVIEW_DEPS)
qvn_warn_sources(${CMAKE_CURRENT_LIST_DIR}/helper/WebViewHelper.cpp)

# Copies the helper beside a target's binary, where the plug-in looks for it.
function(qvn_ship_webview_helper target)
    add_dependencies(${target} qvn_webview_helper)
    # A changed helper relinks the target, which reruns the copy.
    get_target_property(helper_dir qvn_webview_helper RUNTIME_OUTPUT_DIRECTORY)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${helper_dir}/qvn-webview-helper")
    add_custom_command(TARGET ${target} POST_BUILD
        COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:qvn_webview_helper> $<TARGET_FILE_DIR:${target}>/
        VERBATIM)
endfunction()

foreach(format_target QVN1_VST3 QVN1_LV2 QVN1Mono_LV2 QVN1_Standalone)
    if(TARGET ${format_target})
        qvn_ship_webview_helper(${format_target})
    endif()
endforeach()
