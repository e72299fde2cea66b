// What the Azure Blob store offers beyond the common interface.
#pragma once

#include "kavri/objstore/store.hpp"

namespace kavri::objstore {

class AzureStore : public Store {
 public:
  // Creates the store's container; one that exists already is fine.
  virtual Task<Result<void>> create_container() = 0;
};

Result<std::shared_ptr<AzureStore>> make_azure_store(AzureConfig cfg);

}  // namespace kavri::objstore
