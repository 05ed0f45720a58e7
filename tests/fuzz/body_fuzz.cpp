// JSON request bodies: every input is either decoded or refused with 400 or 422, never
// anything else; a decoded record written back out, in object form and in array form,
// decodes to the same record.
#include "core/json_text.hpp"
#include "server/requests/bodies.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

using namespace qv;
using namespace qv::server;

// An absent version is written as null in both forms. A present one takes the form of the record
// around it, so 1.2.3 becomes {"major":1,"minor":2,"patch":3} or [1,2,3].
void append_version(std::string& out, const std::optional<ClientVersion>& v, bool as_array) {
  if (!v) {
    out += "null";
    return;
  }
  // The two arrays are paired by index, and the array form carries no names, so this order has to
  // match the order the decoder reads.
  const std::int32_t parts[] = {v->major, v->minor, v->patch};
  const char* names[] = {"major", "minor", "patch"};
  out += as_array ? '[' : '{';
  for (int i = 0; i < 3; ++i) {
    if (i) out += ',';
    if (!as_array) {
      append_json_string(out, names[i]);
      out += ':';
    }
    append_json_int64(out, parts[i]);
  }
  out += as_array ? ']' : '}';
}

// Writes fields in declared order: {"name":value,...} or [value,...].
class Writer {
 public:
  explicit Writer(bool as_array) : as_array_(as_array) { out_ += as_array ? '[' : '{'; }
  // Hands back the buffer with the comma and, in object form, the name already in place; the
  // caller must append exactly one value before asking for the next field. In array form the order
  // of the calls is all that tells the values apart.
  std::string& field(const char* name) {
    if (!first_) out_ += ',';
    first_ = false;
    if (!as_array_) {
      append_json_string(out_, name);
      out_ += ':';
    }
    return out_;
  }
  // Closes the bracket opened by the constructor, so it may be called once, after the last value.
  std::string finish() {
    out_ += as_array_ ? ']' : '}';
    return out_;
  }
  bool as_array() const { return as_array_; }

 private:
  bool as_array_;
  bool first_ = true;
  std::string out_;
};

// Writes null for an absent value instead of leaving it out, which keeps the later values of an
// array at their positions.
template <class T>
void append_optional_text(std::string& out, const std::optional<T>& v) {
  if (v) {
    append_json_string(out, *v);
  } else {
    out += "null";
  }
}

#if defined(QV_FUZZ_BODY_add_request)
// Each branch supplies the same three functions, decode, encode and same, which the entry point
// calls without knowing the record.
auto decode(std::string_view body) { return decode_add_request(body); }
std::string encode(const AddRequest& r, bool as_array) {
  Writer w(as_array);
  append_json_string(w.field("destination_ip"), r.destination_ip.to_string());
  append_json_string(w.field("jail"), r.jail);
  std::optional<std::string> expire;
  if (r.expire_time) expire = format_rfc3339_utc(*r.expire_time);
  append_optional_text(w.field("expire_time"), expire);
  append_optional_text(w.field("description"), r.description);
  append_version(w.field("version"), r.version, as_array);
  return w.finish();
}
// Compares the fields that encode writes. A field added to the record has to go into both, or its
// loss on the way through passes unnoticed.
bool same(const AddRequest& a, const AddRequest& b) {
  return a.destination_ip == b.destination_ip && a.jail == b.jail &&
         a.expire_time == b.expire_time && a.description == b.description &&
         a.version == b.version;
}
#elif defined(QV_FUZZ_BODY_remove_request)
auto decode(std::string_view body) { return decode_remove_request(body); }
std::string encode(const RemoveRequest& r, bool as_array) {
  Writer w(as_array);
  append_json_string(w.field("destination_ip"), r.destination_ip.to_string());
  append_version(w.field("version"), r.version, as_array);
  return w.finish();
}
bool same(const RemoveRequest& a, const RemoveRequest& b) {
  return a.destination_ip == b.destination_ip && a.version == b.version;
}
#elif defined(QV_FUZZ_BODY_list_changes_request)
auto decode(std::string_view body) { return decode_list_changes_request(body); }
std::string encode(const ListChangesRequest& r, bool as_array) {
  Writer w(as_array);
  append_version(w.field("version"), r.version, as_array);
  return w.finish();
}
bool same(const ListChangesRequest& a, const ListChangesRequest& b) { return a.version == b.version; }
#elif defined(QV_FUZZ_BODY_confirm_request)
auto decode(std::string_view body) { return decode_confirm_request(body); }
std::string encode(const ConfirmRequest& r, bool as_array) {
  Writer w(as_array);
  // The ids go straight into the writer's own buffer, so the list has to be closed before the next
  // call to field. An empty list comes out as [].
  std::string& ids = w.field("ids");
  ids += '[';
  for (std::size_t i = 0; i < r.ids.size(); ++i) {
    if (i) ids += ',';
    append_json_int64(ids, r.ids[i]);
  }
  ids += ']';
  append_version(w.field("version"), r.version, as_array);
  return w.finish();
}
bool same(const ConfirmRequest& a, const ConfirmRequest& b) {
  return a.ids == b.ids && a.version == b.version;
}
#else
#error "define QV_FUZZ_BODY_<record>"
#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto decoded = decode(body);
  if (!decoded) {
    // A refusal must also carry a reason; abort is what makes the fuzzer record the input as a
    // failure.
    const unsigned status = decoded.error().status;
    if (status != 400 && status != 422) std::abort();
    if (decoded.error().reason.empty()) std::abort();
    return 0;
  }
  // Records are compared rather than texts, because one record can be spelled in many ways.
  for (bool as_array : {false, true}) {
    auto again = decode(encode(*decoded, as_array));
    if (!again || !same(*again, *decoded)) std::abort();
  }
  return 0;
}
