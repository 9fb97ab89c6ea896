// The Tarvel-K model: its values row. Its members are the shared member table
// every control binds by.
#pragma once

#include "control/core/model_values.h"

const ModelValues& TarvelKValues();
