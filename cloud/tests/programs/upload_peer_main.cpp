// A second process for the cloud upload tests: uploads one file through the upload dispatch
// with its resume records in a given folder, and exits 0 on success, 1 on failure.
//   kavri_cloud_upload_peer BASE_URL ROOT_PEM_FILE TOKEN STATE_DIR LOCAL_FILE REMOTE_PATH
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <kavri/cloud/resume.hpp>
#include <kavri/cloud/upload.hpp>
#include <kavri/runtime/runtime.hpp>

int main(int argc, char** argv) {
  using namespace kavri;
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s BASE_URL ROOT_PEM_FILE TOKEN STATE_DIR LOCAL_FILE REMOTE_PATH\n", argv[0]);
    return 2;
  }
  std::ifstream pem_in(argv[2]);
  std::stringstream pem;
  pem << pem_in.rdbuf();
  cloud::set_resume_store_folder_for_tests(std::filesystem::path(argv[4]));
  cloud::CloudClient c;
  c.base_url = argv[1];
  c.http = cloud::build_cloud_http_client(cloud::HttpMode::kHttp1, pem.str());
  std::string token = argv[3];
  c.token_source = [token]() -> runtime::Task<Result<std::string>> { co_return token; };
  c.fanout = 1;  // parts one after another
  runtime::Runtime rt(2, 2);
  auto r = rt.spawn(cloud::cloud_upload_file(c, argv[5], argv[6], nullptr)).wait();
  if (!r || !*r) {
    std::fprintf(stderr, "upload: %s\n", r ? r->error().text().c_str() : r.error().message.c_str());
    return 1;
  }
  return 0;
}
