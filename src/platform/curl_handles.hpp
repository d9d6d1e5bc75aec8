// Owning handles for libcurl objects: each frees its object with the matching cleanup call.
// `CurlAttachment` keeps an easy handle in a multi handle and takes it out again on
// destruction, which libcurl requires before either handle is cleaned up; declare it after
// both handles so that it is destroyed first.
#pragma once

#include <curl/curl.h>

#include <memory>

namespace quillmere {

struct CurlEasyCleanup {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct CurlMultiCleanup {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct CurlSlistCleanup {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct CurlUrlCleanup {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

using CurlEasy = std::unique_ptr<CURL, CurlEasyCleanup>;
using CurlMulti = std::unique_ptr<CURLM, CurlMultiCleanup>;
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistCleanup>;
using CurlUrl = std::unique_ptr<CURLU, CurlUrlCleanup>;

class CurlAttachment {
 public:
  CurlAttachment(CURLM* multi, CURL* easy)
      : multi_(multi), easy_(easy), attached_(curl_multi_add_handle(multi, easy) == CURLM_OK) {}
  ~CurlAttachment() {
    if (attached_) curl_multi_remove_handle(multi_, easy_);
  }
  CurlAttachment(const CurlAttachment&) = delete;
  CurlAttachment& operator=(const CurlAttachment&) = delete;

  explicit operator bool() const { return attached_; }

 private:
  CURLM* multi_;
  CURL* easy_;
  bool attached_;
};

// Appends one header line; false when libcurl could not allocate it (the list is unchanged).
inline bool appendHeader(CurlSlist& list, const char* line) {
  curl_slist* grown = curl_slist_append(list.get(), line);
  if (!grown) return false;
  list.release();
  list.reset(grown);
  return true;
}

}  // namespace quillmere
