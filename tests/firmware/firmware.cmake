# 8051 firmware of every kind SDCC makes, for the end-to-end tests: memory
# models, interrupts, printf, large tables, code placed higher up, and
# assembly through sdas8051. Each flat binary must be programmed as it stands,
# never taken for a text or object file; each .ihx beside it must be refused
# as Intel HEX. Sets ISP51_TEST_FIRMWARE to the flat binaries, separated by
# '|', or to nothing where SDCC is missing; and ISP51_TEST_S19 to the
# S-record files that SDCC writes of some of them (NAME.s19 beside NAME.bin),
# whose S1 records carry three-byte addresses.
set(ISP51_TEST_FIRMWARE "")
set(ISP51_TEST_S19 "")
find_program(ISP51_SDAS sdas8051)
find_program(ISP51_SDLD sdld)
if(NOT ISP51_SDCC OR NOT ISP51_MAKEBIN OR NOT ISP51_SDAS OR NOT ISP51_SDLD)
  message(STATUS "sdcc, sdas8051, sdld or makebin not found: the tests with SDCC's firmware are skipped (tools/deps installs sdcc)")
  return()
endif()

set(firmware_src ${CMAKE_CURRENT_LIST_DIR})
set(firmware_out ${CMAKE_CURRENT_BINARY_DIR}/firmware)
set(firmware_bins "")

# isp51_firmware(NAME SOURCE [SDCC OPTIONS...]): NAME.ihx and NAME.bin from a
# C source compiled by sdcc, or from an assembly source (.asm) assembled by
# sdas8051 and linked by sdld.
function(isp51_firmware name source)
  set(work ${firmware_out}/${name})
  set(ihx ${firmware_out}/${name}.ihx)
  set(bin ${firmware_out}/${name}.bin)
  if(source MATCHES "\\.asm$")
    set(build
      COMMAND ${ISP51_SDAS} -plosgff ${work}/${name}.rel ${firmware_src}/${source}
      COMMAND ${ISP51_SDLD} -i ${work}/${name}.ihx ${work}/${name}.rel)
  else()
    set(build COMMAND ${ISP51_SDCC} -mmcs51 --Werror ${ARGN} -o ${work}/${name}.ihx ${firmware_src}/${source})
  endif()
  add_custom_command(
    OUTPUT ${ihx} ${bin}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${work}
    ${build}
    COMMAND ${CMAKE_COMMAND} -E copy ${work}/${name}.ihx ${ihx}
    # The conversion that isp51 advises for an Intel HEX file.
    COMMAND ${ISP51_MAKEBIN} -p -s 65536 ${ihx} ${bin}
    DEPENDS ${firmware_src}/${source}
    COMMENT "Compiling the test firmware ${name}"
    VERBATIM)
  set(firmware_bins ${firmware_bins} ${bin} PARENT_SCOPE)
endfunction()

# isp51_firmware_s19(NAME SOURCE [SDCC OPTIONS...]): NAME.s19, SDCC's
# S-records of what isp51_firmware makes NAME.bin of (sdld -s for assembly).
function(isp51_firmware_s19 name source)
  set(work ${firmware_out}/${name}-s19)
  set(s19 ${firmware_out}/${name}.s19)
  if(source MATCHES "\\.asm$")
    set(build
      COMMAND ${ISP51_SDAS} -plosgff ${work}/${name}.rel ${firmware_src}/${source}
      COMMAND ${ISP51_SDLD} -s ${work}/${name}.s19 ${work}/${name}.rel)
  else()
    set(build COMMAND ${ISP51_SDCC} -mmcs51 --Werror --out-fmt-s19 ${ARGN} -o ${work}/${name}.s19 ${firmware_src}/${source})
  endif()
  add_custom_command(
    OUTPUT ${s19}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${work}
    ${build}
    COMMAND ${CMAKE_COMMAND} -E copy ${work}/${name}.s19 ${s19}
    DEPENDS ${firmware_src}/${source}
    COMMENT "Compiling the test firmware ${name} to S-records"
    VERBATIM)
  set(firmware_s19 ${firmware_s19} ${s19} PARENT_SCOPE)
endfunction()

isp51_firmware(timers-small timers.c --model-small)
isp51_firmware(timers-large-stack-auto timers.c --model-large --stack-auto)
# 8 KiB of makebin's FF fill before the first byte of code.
isp51_firmware(timers-at-2000 timers.c --code-loc 0x2000)
isp51_firmware(printf-large printf.c --model-large)
isp51_firmware(printf-medium-size printf.c --model-medium --opt-code-size)
isp51_firmware(tables-at-0100 tables.c --code-loc 0x0100 --xram-loc 0x8000)
isp51_firmware(arithmetic-stack-auto arithmetic.c --model-small --stack-auto)
# 58 KB, past makebin's default buffer of 32 KiB.
isp51_firmware(screen-large screen.c --model-large)
isp51_firmware(vectors vectors.asm)
isp51_firmware(greeting greeting.asm)

set(firmware_s19 "")
isp51_firmware_s19(timers-at-2000 timers.c --code-loc 0x2000)
isp51_firmware_s19(tables-at-0100 tables.c --code-loc 0x0100 --xram-loc 0x8000)
isp51_firmware_s19(greeting greeting.asm)

# What else SDCC leaves beside a firmware, given for an image by mistake: the
# OMF-51 object file of --debug, and a library that sdar makes of an object.
# Sets ISP51_TEST_OBJECTS to them, separated by '|'.
find_program(ISP51_SDAR sdar)
set(objects_work ${firmware_out}/objects)
set(test_objects ${objects_work}/hello.omf)
set(library_build "")
if(ISP51_SDAR)
  list(APPEND test_objects ${objects_work}/hello.lib)
  set(library_build COMMAND ${ISP51_SDAR} -rc ${objects_work}/hello.lib ${objects_work}/hello.rel)
endif()
add_custom_command(
  OUTPUT ${test_objects}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${objects_work}
  COMMAND ${ISP51_SDCC} -mmcs51 --debug -o ${objects_work}/hello.ihx ${CMAKE_SOURCE_DIR}/examples/hello/hello.c
  ${library_build}
  DEPENDS ${CMAKE_SOURCE_DIR}/examples/hello/hello.c
  COMMENT "Compiling the test object files of hello.c"
  VERBATIM)

add_custom_target(test-firmware ALL DEPENDS ${firmware_bins} ${firmware_s19} ${test_objects})
string(JOIN "|" ISP51_TEST_FIRMWARE ${firmware_bins})
string(JOIN "|" ISP51_TEST_S19 ${firmware_s19})
string(JOIN "|" ISP51_TEST_OBJECTS ${test_objects})
