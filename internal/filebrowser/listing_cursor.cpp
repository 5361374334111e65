// The listing cursor in its token form: the paging token of the file
// activity journal, which keeps the protocol buffer headers in this one file.

#include "internal/fileactivity/token.h"
#include "internal/filebrowser/listing.h"
#include "proto/fileactivity/drives.pb.h"

namespace sundrel::filebrowser {

ListCursor DecodeListCursor(std::string_view token) {
  fileactivity::ListChildrenNextToken msg;
  fileactivity::DecodeToken(token, msg);
  return ListCursor{msg.name(), msg.is_dir(),    msg.birth_time_micro(), msg.modify_time_micro(),
                    msg.size(), msg.order_by(), msg.limit()};
}

std::string EncodeListCursor(const ListCursor& cursor) {
  fileactivity::ListChildrenNextToken msg;
  msg.set_name(cursor.name);
  msg.set_is_dir(cursor.is_dir);
  msg.set_birth_time_micro(cursor.birth_time_micros);
  msg.set_modify_time_micro(cursor.modify_time_micros);
  msg.set_size(cursor.size);
  msg.set_order_by(cursor.order_by);
  msg.set_limit(cursor.limit);
  return fileactivity::EncodeToken(msg);
}

}  // namespace sundrel::filebrowser
