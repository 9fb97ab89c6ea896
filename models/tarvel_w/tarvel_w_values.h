// The Tarvel-W model: its values row, with its USB link values, its
// registration identities and its dispatch member table.
#pragma once

#include "control/link/model_values.h"

const ModelValues& TarvelWValues();
