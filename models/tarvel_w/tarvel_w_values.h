// The Tarvel-W model: its values row, with its USB link values, its
// registration identities and its dispatch member table.
#pragma once

#include "control/core/model_values.h"

const ModelValues& TarvelWValues();
