// Texts of the window come from the translation engine by key (tr, tr_fill, tr_or).
#pragma once

#include "i18n/i18n.hpp"
