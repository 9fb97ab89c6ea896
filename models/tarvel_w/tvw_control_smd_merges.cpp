// SMD image merges of the control: MSM7X27A and WP7 images, and the main
// images with a CSC image.
#include <string>

#include "control/buffer/merges/smd_merges.h"
#include "control/buffer/merges/smd_table_merges.h"
#include "models/tarvel_w/tvw_control.h"

// The lambda may capture path by reference because RunImageCommand calls it before returning. The
// same holds for the other merges here.
BOOL CTarvelWActiveXCtrl::MergeMsm7x27aSmd(std::string& path) {
    return RunImageCommand([&](tvbuf::MergeContext& ctx) { return tvbuf::MergeMsm7x27aSmd(ctx, path); });
}

BOOL CTarvelWActiveXCtrl::MergeWp7Smd(std::string& path) {
    return RunImageCommand([&](tvbuf::MergeContext& ctx) { return tvbuf::MergeWp7Smd(ctx, path); });
}

// FileMerge reaches this one for pack 268; pack 272 has its own merge below.
BOOL CTarvelWActiveXCtrl::MergeUnifiedCscSmd(std::string& path) {
    return RunImageCommand([&](tvbuf::MergeContext& ctx) { return tvbuf::MergeUnifiedCscSmd(ctx, path); });
}

// Serves pack 272 and calls a different shared merge from the one for 268, so the two cannot stand
// in for each other.
BOOL CTarvelWActiveXCtrl::MergeUnifiedCscSmd2(std::string& path) {
    return RunImageCommand([&](tvbuf::MergeContext& ctx) { return tvbuf::MergeUnifiedCscSmd272(ctx, path); });
}

BOOL CTarvelWActiveXCtrl::MergeWp8Smd(std::string& path) {
    return RunImageCommand([&](tvbuf::MergeContext& ctx) { return tvbuf::MergeWp8Smd(ctx, path); });
}

// The row for pack 280 leads here.
BOOL CTarvelWActiveXCtrl::MergeFacSmd(std::string& path) {
    return RunImageCommand([&](tvbuf::MergeContext& ctx) { return tvbuf::MergeFactorySmd(ctx, path); });
}
