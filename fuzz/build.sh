#!/bin/sh
# Builds the libFuzzer targets of the file loaders and of the USB models' parsers with clang,
# apart from the main build: fuzz/build.sh [build-dir]   (default: build-fuzz in the checkout)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
out=${1:-$root/build-fuzz}
mkdir -p "$out/obj"
CXX=${CXX:-clang++}
# Through ccache where there is one.
launcher=$(command -v ccache || true)
flags="-std=c++20 -g -O1 -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -I$root"

objs=""
# Only what the loaders need from the buffer and the platform.
for src in "$root"/control/buffer/storage/memory_map_file.cpp "$root"/control/buffer/storage/buffer_conventions.cpp \
           "$root"/control/buffer/storage/buffer_tools.cpp "$root"/control/buffer/formats/hex_formats.cpp \
           "$root"/control/buffer/formats/binary_files.cpp "$root"/control/buffer/formats/fuse_files.cpp \
           "$root"/platform/message.cpp "$root"/platform/module.cpp; do
    obj="$out/obj/$(basename "$(dirname "$src")")_$(basename "$src" .cpp).o"
    $launcher $CXX $flags -c "$src" -o "$obj"
    objs="$objs $obj"
done

# One target per record format (its line lead), and one for raw input.
for target in intel:: srec:S tek:/ ascii:\$ bluecore:@ any:; do
    name=${target%%:*}
    lead=${target#*:}
    def=""
    [ -n "$lead" ] && def="-DLEAD=$(printf '%d' "'$lead")"
    $launcher $CXX $flags -fsanitize=fuzzer $def "$here/hex_loader_fuzz.cpp" $objs -o "$out/fuzz_hex_$name" -ldl -lpthread
done
# One target per fuse file format.
for target in jedec: pof:-DPOF; do
    name=${target%%:*}
    def=${target#*:}
    $launcher $CXX $flags -fsanitize=fuzzer $def "$here/fuse_loader_fuzz.cpp" $objs -o "$out/fuzz_fuse_$name" -ldl -lpthread
done
# The eMMC container checks of every kind, on files and on the buffer.
container_objs=""
# (The tag table's file also reads device records, whose type the vptr check would pull in.)
for src in "$root"/control/buffer/images/image_headers.cpp "$root"/control/buffer/formats/vendor_header.cpp \
           "$root"/control/buffer/images/emmc_containers.cpp; do
    obj="$out/obj/buffer_$(basename "$src" .cpp).o"
    $launcher $CXX $flags -fno-sanitize=vptr -c "$src" -o "$obj"
    container_objs="$container_objs $obj"
done
$launcher $CXX $flags -fsanitize=fuzzer "$here/container_check_fuzz.cpp" $objs $container_objs -o "$out/fuzz_container_check" -ldl -lpthread
# The sparse image size walks and expanders.
$launcher $CXX $flags -c "$root/control/buffer/images/sparse_image.cpp" -o "$out/obj/buffer_sparse_image.o"
$launcher $CXX $flags -fsanitize=fuzzer "$here/sparse_fuzz.cpp" "$out/obj/buffer_sparse_image.o" $objs -o "$out/fuzz_sparse" -ldl -lpthread
# The TAR package walk (and the MD5 package read), and the PIT reader.
for src in "$root"/control/buffer/packages/tar_package.cpp "$root"/control/buffer/packages/md5_table.cpp \
           "$root"/control/buffer/packages/pit_table.cpp; do
    $launcher $CXX $flags -c "$src" -o "$out/obj/buffer_$(basename "$src" .cpp).o"
done
$launcher $CXX $flags -fsanitize=fuzzer "$here/tar_walk_fuzz.cpp" "$out/obj/buffer_tar_package.o" "$out/obj/buffer_md5_table.o" \
    $objs -o "$out/fuzz_tar_walk" -ldl -lpthread
$launcher $CXX $flags -fsanitize=fuzzer "$here/pit_fuzz.cpp" "$out/obj/buffer_pit_table.o" "$out/obj/buffer_tar_package.o" \
    $objs -o "$out/fuzz_pit" -ldl -lpthread
# The UFS header workbook reader (and its writer, for the round trip): Qt Core,
# minizip and libxlsxwriter from pkg-config.
wb_flags=$(pkg-config --cflags minizip Qt6Core xlsxwriter)
$launcher $CXX $flags -fno-sanitize=vptr -c "$root/control/buffer/ufs/ufs_header.cpp" -o "$out/obj/buffer_ufs_header.o"
$launcher $CXX $flags -fno-sanitize=vptr -c "$root/platform/desktop.cpp" -o "$out/obj/platform_desktop.o"
$launcher $CXX $flags -fno-sanitize=vptr -fPIC $wb_flags -c "$root/control/dialogs/workbook/ufs_workbook.cpp" -o "$out/obj/ufs_workbook.o"
$launcher $CXX $flags -fsanitize=fuzzer -fPIC $wb_flags "$here/ufs_workbook_fuzz.cpp" "$out/obj/ufs_workbook.o" \
    "$out/obj/buffer_ufs_header.o" "$out/obj/platform_desktop.o" $objs $container_objs -o "$out/fuzz_ufs_workbook" \
    $(pkg-config --libs minizip Qt6Core xlsxwriter) -ldl -lpthread

# The USB model parsers: the engine code of the buffer, the link and the three
# USB models goes into one archive, compiled FUZZ_JOBS at a time (through
# ccache where there is one); each target takes only what it calls from it.
deps_flags="$flags $(pkg-config --cflags libusb-1.0 minizip)"
mkdir -p "$out/deps"
deps_srcs=$(ls "$root"/control/buffer/*/*.cpp "$root"/control/dialogs/logic/*.cpp "$root"/platform/*.cpp \
                "$root"/control/core/*.cpp "$root"/control/net/*.cpp "$root"/control/usb/*.cpp "$root"/models/tarvel_w/*.cpp "$root"/models/tarvel_z/*.cpp \
                "$root"/models/tarvel_p/*.cpp |
            grep -v -e '/qt_[^/]*\.cpp$' -e '/control/[a-z]*/control_[^/]*\.cpp$' -e '/module_[^/]*\.cpp$' \
                    -e '_dlg\.cpp$' -e '/usb_control_base\.cpp$' -e '/tv[wzp]_control[^/]*\.cpp$';
            echo "$root/models/tarvel_w/tvw_control_helpers.cpp")
export deps_flags launcher out CXX
printf '%s\n' $deps_srcs | xargs -P "${FUZZ_JOBS:-3}" -I{} sh -c \
    'src={}; obj="$out/deps/$(basename "$(dirname "$src")")_$(basename "$src" .cpp).o";
     $launcher $CXX $deps_flags -c "$src" -o "$obj"'
rm -f "$out/libtarvel_fuzz.a"
ar rcs "$out/libtarvel_fuzz.a" "$out"/deps/*.o
deps_libs="$out/libtarvel_fuzz.a $(pkg-config --libs libusb-1.0 minizip) -lz -ldl -lpthread"
# name:source:defines
for target in tvz_library:tvz_library: tvw_list:device_list: tvp_list:device_list:-DLIST_P boot_map:boot_map: \
              nand_config:nand_config: usb_replies:usb_replies: usb_eeprom:usb_eeprom: \
              image_headers:image_headers: container_loaders:container_loaders: tvp_lane_ranges:tvp_lane_ranges:; do
    name=${target%%:*}
    rest=${target#*:}
    src=${rest%%:*}
    def=${rest#*:}
    $launcher $CXX $deps_flags $def -fsanitize=fuzzer "$here/${src}_fuzz.cpp" $deps_libs -o "$out/fuzz_$name"
done
echo "fuzz targets in $out"
