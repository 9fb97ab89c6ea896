#include "control/buffer/ufs_header_edit.h"
