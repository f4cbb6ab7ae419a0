# Builds the animated busy spinner from one SVG frame: renders the frame turned by 30 degree steps
# with rsvg-convert and joins the frames into a looping GIF with ImageMagick.
#
#   cmake -DRSVG_CONVERT=... -DIMAGEMAGICK=... -DSOURCE=loading.svg -DOUTPUT=loading.gif
#         -DSIZE=128 -P MakeSpinner.cmake
#
# The source holds "rotate(0 32 32)" on the group that turns; that text is the only thing rewritten.

foreach(var RSVG_CONVERT IMAGEMAGICK SOURCE OUTPUT SIZE)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "MakeSpinner: ${var} is not set")
    endif()
endforeach()

set(frame_count 12)
set(step 30)
# Hundredths of a second per frame: one turn a second.
set(delay 8)

file(READ "${SOURCE}" svg)
string(FIND "${svg}" "rotate(0 32 32)" at)
if(at EQUAL -1)
    message(FATAL_ERROR "MakeSpinner: ${SOURCE} has no \"rotate(0 32 32)\" to turn")
endif()

get_filename_component(out_name "${OUTPUT}" NAME_WE)
get_filename_component(out_dir "${OUTPUT}" DIRECTORY)
set(work "${out_dir}/${out_name}-frames")
file(REMOVE_RECURSE "${work}")
file(MAKE_DIRECTORY "${work}")

set(frames)
math(EXPR last "${frame_count} - 1")
foreach(i RANGE 0 ${last})
    math(EXPR angle "${i} * ${step}")
    string(REPLACE "rotate(0 32 32)" "rotate(${angle} 32 32)" frame_svg "${svg}")
    # Two digits keep the frames in order for anyone listing the folder.
    if(i LESS 10)
        set(index "0${i}")
    else()
        set(index "${i}")
    endif()
    file(WRITE "${work}/frame${index}.svg" "${frame_svg}")
    execute_process(
        COMMAND "${RSVG_CONVERT}" -w ${SIZE} -h ${SIZE} -o "${work}/frame${index}.png" "${work}/frame${index}.svg"
        RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "MakeSpinner: rsvg-convert failed on frame ${i}")
    endif()
    list(APPEND frames "${work}/frame${index}.png")
endforeach()

# GIF transparency is all or nothing, so every frame is a full picture that replaces the previous
# one (dispose Background); otherwise the bars of earlier frames would show through.
execute_process(
    COMMAND "${IMAGEMAGICK}" -delay ${delay} -loop 0 -dispose Background ${frames} "${OUTPUT}"
    RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "MakeSpinner: ImageMagick could not write ${OUTPUT}")
endif()
