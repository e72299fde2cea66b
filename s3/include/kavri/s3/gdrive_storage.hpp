// The storage operations' former name, kept while the storage page's files still include it.
#pragma once

#include "kavri/s3/storage_ops.hpp"
