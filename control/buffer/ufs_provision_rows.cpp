#include "control/buffer/ufs_provision_rows.h"
