// The Tarvel-Z model: its values row with its USB link values.
#pragma once

#include "control/core/model_values.h"

const ModelValues& TarvelZValues();
