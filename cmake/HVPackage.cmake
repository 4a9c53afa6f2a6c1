# The installation the run command starts: the supervisor beside the shipped
# package HalvoSoftphone-Win.zip (the programs it runs, unpacked into the
# version folder on the first run), in <build>/installation.
if(NOT TARGET HalvoSoftphoneSupervisor)
  return()
endif()
set(hv_package_targets)
foreach(target HalvoSoftphone HalvoSoftphoneSipAgent HalvoSoftphoneService HalvoSoftphoneTray HalvoSoftphoneIEPlugin)
  if(TARGET ${target})
    list(APPEND hv_package_targets ${target})
  endif()
endforeach()
set(hv_package_files)
foreach(target IN LISTS hv_package_targets)
  list(APPEND hv_package_files $<TARGET_FILE:${target}>)
endforeach()
set(hv_installation ${CMAKE_BINARY_DIR}/installation)
add_custom_command(
  OUTPUT ${hv_installation}/HalvoSoftphone-Win.zip ${hv_installation}/HalvoSoftphoneSupervisor
  COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/make-package.sh ${hv_installation}/HalvoSoftphone-Win.zip ${hv_package_files}
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:HalvoSoftphoneSupervisor> ${hv_installation}/HalvoSoftphoneSupervisor
  DEPENDS ${hv_package_targets} HalvoSoftphoneSupervisor ${CMAKE_SOURCE_DIR}/scripts/make-package.sh
  COMMENT "Packing HalvoSoftphone-Win.zip"
  VERBATIM)
add_custom_target(hv-package ALL DEPENDS ${hv_installation}/HalvoSoftphone-Win.zip)
