#include "control/buffer/ufs_partition_table.h"
