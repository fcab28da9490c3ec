// A stand-in for the store's web API on a FakeHttpServer: launch channels per package
// platform, extension update lists, and the analytics batch upload. Answers follow the
// store's contract: 200 with the record, or a failure status with {"message": text}.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_http_server.h"
#include "sysutil/launch_config.h"

namespace testsupport {

class FakeStore {
 public:
  FakeStore();
  FakeStore(const FakeStore&) = delete;
  FakeStore& operator=(const FakeStore&) = delete;

  FakeHttpServer& server() { return server_; }
  std::string url() const { return server_.url(); }
  // Store settings whose production and staging addresses both reach this store, under
  // the paths "/production" and "/staging", so a test can tell which one was used.
  sysutil::StoreSettings Settings() const;

  // The channels offered for a package platform; other platforms answer 404 with
  // {"message":"platform not found"}.
  void SetChannels(const std::string& platform, std::vector<std::string> list,
                   std::string default_channel);
  // The update manifest answered for an extension id (any other id: 404).
  void SetExtensionUpdates(const std::string& extension_id, std::string manifest_json);
  // The status answered to analytics batch uploads (200 by default).
  void SetBatchStatus(int status);
  // Bodies of the analytics batches received so far.
  std::vector<std::string> Batches() const;

 private:
  Reply ChannelReply(const RecordedRequest& request, bool list);

  mutable std::mutex mu_;
  std::map<std::string, std::vector<std::string>> lists_;
  std::map<std::string, std::string> defaults_;
  std::map<std::string, std::string> updates_;
  int batch_status_ = 200;
  std::vector<std::string> batches_;
  // Last: its handlers use the state above, so it stops serving before that goes away.
  FakeHttpServer server_;
};

}  // namespace testsupport
