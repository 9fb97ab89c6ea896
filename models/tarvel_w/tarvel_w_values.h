// The Tarvel-W model: its values row. Its USB link values are complete; the
// registration identities and the member table come with the control object.
#pragma once

#include "control/link/model_values.h"

const ModelValues& TarvelWValues();
