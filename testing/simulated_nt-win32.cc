// SPDX-License-Identifier: Apache-2.0
#include "testing/simulated_nt-win32.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace {

// The handed-out calls take no context, so they reach the model through this pointer.
// nt_model_reset sets it, and only the model reset last is live.
NtModel* g_model = nullptr;

// Status values returned by the model's calls. Zero means success throughout.
const LONG kNoMoreFiles = static_cast<LONG>(0x80000006);
const LONG kInvalidInfoClass = static_cast<LONG>(0xC0000003);
const LONG kInvalidParameter = static_cast<LONG>(0xC000000D);
const LONG kNoSuchFile = static_cast<LONG>(0xC000000F);
const LONG kAccessDenied = static_cast<LONG>(0xC0000022);
const LONG kObjectNameNotFound = static_cast<LONG>(0xC0000034);
const LONG kSharingViolation = static_cast<LONG>(0xC0000043);
const LONG kDeletePending = static_cast<LONG>(0xC0000056);
const LONG kDirectoryNotEmpty = static_cast<LONG>(0xC0000101);
const LONG kCannotDelete = static_cast<LONG>(0xC0000121);

// Option and disposition bits the model recognises.
const ULONG kFileOpenReparsePoint = 0x200000;
const ULONG kDispositionDelete = 0x1;
const ULONG kDispositionPosixSemantics = 0x2;

std::vector<std::wstring> split(const std::wstring& path) {
  std::vector<std::wstring> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(L'\\', start);
    if (end == std::wstring::npos)
      end = path.size();
    if (end > start)
      parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// walk and model_nt_create_file follow a node to its target when its tag has this bit set.
bool is_surrogate(const NtNode& node) {
  return (node.reparse_tag & 0x20000000) != 0;
}

// The node |path| leads to from the root ("C:\\..."), every link on the
// way followed, the last one only when |follow_last|; -1 when none.
int walk(const NtModel& m, const std::wstring& path, bool follow_last) {
  // Node 0 is the root, and parts[0], the drive, is skipped. A link is replaced by its target
  // once, and the next name is then looked up among the target's children. Example: in C:\a\l\f,
  // where l links to b, f is found in b. With |follow_last| false, a final link is returned as
  // itself.
  const std::vector<std::wstring> parts = split(path);
  int node = 0;
  for (size_t i = 1; i < parts.size(); ++i) {
    const auto child = m.nodes[node].children.find(parts[i]);
    if (child == m.nodes[node].children.end())
      return -1;
    node = child->second;
    if (is_surrogate(m.nodes[node]) && (i + 1 < parts.size() || follow_last))
      node = m.nodes[node].target;
  }
  return node;
}

bool reads(ACCESS_MASK access) {
  return (access & (FILE_READ_DATA | FILE_EXECUTE)) != 0;
}
bool writes(ACCESS_MASK access) {
  return (access & (FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
}
bool deletes(ACCESS_MASK access) { return (access & DELETE) != 0; }

// An open that asks for none of these kinds of access plays no part in sharing.
bool shares_at_all(ACCESS_MASK access) {
  return reads(access) || writes(access) || deletes(access);
}

// The sharing rules: an open asking for data or deletion access that an
// earlier open does not share, or not sharing what an earlier one has,
// fails.  An open for attributes only takes no part, whatever it shares:
// so a scanner keeps a file open that nobody can keep it from.
bool conflicts(const NtOpen& open, ACCESS_MASK access, ULONG sharing) {
  if (!shares_at_all(access) || !shares_at_all(open.access))
    return false;
  // Example: an earlier open reads while sharing only reads. A new open that writes conflicts with
  // it, as does a new read that does not share reading.
  return (reads(access) && !(open.sharing & FILE_SHARE_READ)) ||
         (writes(access) && !(open.sharing & FILE_SHARE_WRITE)) ||
         (deletes(access) && !(open.sharing & FILE_SHARE_DELETE)) ||
         (reads(open.access) && !(sharing & FILE_SHARE_READ)) ||
         (writes(open.access) && !(sharing & FILE_SHARE_WRITE)) ||
         (deletes(open.access) && !(sharing & FILE_SHARE_DELETE));
}

// Refusals come in this order: a pending deletion, then writing to an image, then a sharing
// conflict with any existing open of the node. On success, the handle is the address of a new
// cell. The open is recorded both by handle and by node. |ours| tells the code under test's opens
// apart from those made by nt_other_open.
LONG open_node(NtModel* m, int node, ACCESS_MASK access, ULONG sharing,
               bool ours, const std::wstring& path, HANDLE* handle) {
  const NtNode& n = m->nodes[node];
  if (n.delete_pending)
    return kDeletePending;
  if (n.image && writes(access))
    return kSharingViolation;
  const auto same = m->opens_of.equal_range(node);
  for (auto it = same.first; it != same.second; ++it)
    if (conflicts(m->opens.at(it->second), access, sharing))
      return kSharingViolation;
  m->handle_cells.push_back(0);
  *handle = &m->handle_cells.back();
  m->opens[*handle] = {node, access, sharing, ours, false, 0, path};
  m->opens_of.emplace(node, *handle);
  return 0;
}

// An unknown handle is logged in |broken|. Callers then return a failure status rather than touch
// the model.
NtOpen* open_of(HANDLE handle) {
  const auto it = g_model->opens.find(handle);
  if (it == g_model->opens.end()) {
    g_model->broken.push_back("a handle the model never gave");
    return nullptr;
  }
  return &it->second;
}

ULONG all_attributes(const NtNode& node) {
  // The directory and reparse-point bits are derived from the node, not stored in it.
  ULONG attributes = node.attributes;
  if (node.directory)
    attributes |= FILE_ATTRIBUTE_DIRECTORY;
  if (node.reparse_tag != 0)
    attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
  return attributes;
}

uint64_t index_of(const NtModel& m, int node) {
  // With unique_indexes, node 3 reports 1003. Without it, every node reports the same all-ones
  // index, so the index cannot tell nodes apart.
  return m.system.unique_indexes ? 1000 + static_cast<uint64_t>(node)
                                 : ~uint64_t{0};
}

void unlink_node(NtModel* m, int node) {
  // Only the parent's entry under the node's own name is erased. The node itself and any handles
  // to it remain, and names added by nt_add_name stay.
  NtNode& n = m->nodes[node];
  if (n.parent >= 0)
    m->nodes[n.parent].children.erase(n.name);
  n.parent = -1;
  n.delete_pending = false;
}

HANDLE WINAPI model_create_file(LPCWSTR path, DWORD access, DWORD sharing,
                                LPSECURITY_ATTRIBUTES /*security*/,
                                DWORD creation, DWORD flags,
                                HANDLE /*template_file*/) {
  // Every link on the path is followed. Any creation other than OPEN_EXISTING is logged in
  // |broken|, but the open still goes on. Every open_node refusal, a pending deletion included, is
  // reported as ERROR_SHARING_VIOLATION.
  const int node = walk(*g_model, path, true);
  if (creation != OPEN_EXISTING)
    g_model->broken.push_back("the install directory opened but existing");
  if (node < 0) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  // A directory opens only with FILE_FLAG_BACKUP_SEMANTICS.
  if (g_model->nodes[node].directory && !(flags & FILE_FLAG_BACKUP_SEMANTICS)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  HANDLE handle = INVALID_HANDLE_VALUE;
  if (open_node(g_model, node, access, sharing, true, path, &handle) != 0) {
    SetLastError(ERROR_SHARING_VIOLATION);
    return INVALID_HANDLE_VALUE;
  }
  return handle;
}

LONG WINAPI model_nt_create_file(HANDLE* handle, ACCESS_MASK access,
                                 NtObjectAttributes* object, NtIoStatus* /*io*/,
                                 LARGE_INTEGER* /*allocation*/,
                                 ULONG /*attributes*/, ULONG sharing,
                                 ULONG disposition, ULONG options, void* /*ea*/,
                                 ULONG /*ea_length*/) {
  const NtOpen* dir = open_of(object->root_directory);
  if (!dir)
    return kAccessDenied;
  if (disposition != 1)
    g_model->broken.push_back("an entry opened but existing");
  // The name's length is in bytes, hence the division. The name is looked up only as a direct
  // child of the directory, with no separators walked.
  const std::wstring name(object->object_name->buffer,
                          object->object_name->length / sizeof(wchar_t));
  const NtNode& parent = g_model->nodes[dir->node];
  const auto child = parent.children.find(name);
  if (child == parent.children.end())
    return kObjectNameNotFound;
  int node = child->second;
  // Without FILE_OPEN_REPARSE_POINT a link opens as what it leads to.
  if (is_surrogate(g_model->nodes[node]) && !(options & kFileOpenReparsePoint))
    node = g_model->nodes[node].target;
  // The open's path is the directory's path plus the name, and model_query_object reports it
  // later.
  return open_node(g_model, node, access, sharing, true,
                   dir->path + L"\\" + name, handle);
}

// What one listed entry takes in the buffer, aligned as the system aligns.
size_t entry_bytes(const std::wstring& name) {
  // Example: a five-character name adds 10 bytes to the fixed part, and the total is rounded up to
  // a multiple of 8.
  const size_t bytes =
      offsetof(FILE_ID_BOTH_DIR_INFO, FileName) + name.size() * sizeof(wchar_t);
  return (bytes + 7) & ~size_t{7};
}

void fill_entry(const NtModel& m, int node, const std::wstring& name,
                FILE_ID_BOTH_DIR_INFO* info) {
  // Only the fixed part is zeroed. This leaves NextEntryOffset 0, which ends the chain unless a
  // later entry sets it. The name is copied without a terminator.
  std::memset(info, 0, offsetof(FILE_ID_BOTH_DIR_INFO, FileName));
  const NtNode& n = m.nodes[node];
  info->FileAttributes = all_attributes(n);
  // With the reparse-point attribute, the tag takes the EA size's place.
  info->EaSize = n.reparse_tag;
  info->FileId.QuadPart = static_cast<LONGLONG>(index_of(m, node));
  info->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, name.data(), info->FileNameLength);
}

LONG WINAPI model_query_directory(HANDLE dir, HANDLE /*event*/, void* /*apc*/,
                                  void* /*apc_context*/, NtIoStatus* /*io*/,
                                  void* buffer, ULONG length,
                                  int information_class,
                                  BOOLEAN /*single_entry*/,
                                  NtUnicodeString* /*mask*/, BOOLEAN restart) {
  NtOpen* open = open_of(dir);
  if (!open)
    return kAccessDenied;
  // Any other class is refused before access is checked.
  if (information_class != 37)
    return kInvalidInfoClass;
  if (!(open->access & FILE_LIST_DIRECTORY))
    return kAccessDenied;
  const NtNode& node = g_model->nodes[open->node];
  std::vector<std::pair<std::wstring, int>> all;
  // Unless empty_is_no_such_file is set, the listing starts with "." and "..". The root's ".." is
  // the root itself.
  if (!g_model->system.empty_is_no_such_file) {
    all.emplace_back(L".", open->node);
    all.emplace_back(L"..", node.parent < 0 ? open->node : node.parent);
  }
  for (const auto& child : node.children)
    all.push_back(child);
  // |listed| is a cursor kept on the open, so the next call resumes where this one stopped. Only a
  // restart rewinds it.
  if (restart)
    open->listed = 0;
  // Only a restarted listing with no entries at all gets kNoSuchFile. Otherwise, writing nothing
  // yields kNoMoreFiles.
  if (restart && all.empty())
    return kNoSuchFile;
  char* at = static_cast<char*>(buffer);
  FILE_ID_BOTH_DIR_INFO* last = nullptr;
  size_t used = 0;
  for (; open->listed < all.size(); ++open->listed) {
    const auto& entry = all[open->listed];
    const size_t bytes = entry_bytes(entry.first);
    // Example: with two 80-byte entries and a length of 120, only the first is written, and the
    // next call starts with the second.
    if (used + bytes > length)
      break;
    auto* info = reinterpret_cast<FILE_ID_BOTH_DIR_INFO*>(at + used);
    fill_entry(*g_model, entry.second, entry.first, info);
    // Each entry's NextEntryOffset is set to the distance to the entry after it.
    if (last)
      last->NextEntryOffset = static_cast<DWORD>(reinterpret_cast<char*>(info) -
                                                 reinterpret_cast<char*>(last));
    last = info;
    used += bytes;
  }
  return last ? 0 : kNoMoreFiles;
}

LONG WINAPI model_query_information(HANDLE handle, NtIoStatus* /*io*/,
                                    void* buffer, ULONG /*length*/,
                                    int information_class) {
  const NtOpen* open = open_of(handle);
  if (!open)
    return kAccessDenied;
  const NtNode& node = g_model->nodes[open->node];
  switch (information_class) {
    case 35: {  // attributes and reparse tag
      if (!(open->access & FILE_READ_ATTRIBUTES))
        return kAccessDenied;
      // Two ULONGs: the attributes, then the reparse tag.
      const ULONG tag[2] = {all_attributes(node), node.reparse_tag};
      std::memcpy(buffer, tag, sizeof tag);
      return 0;
    }
    case 6: {  // the 64-bit index
      // No access is checked here.
      const uint64_t index = index_of(*g_model, open->node);
      std::memcpy(buffer, &index, sizeof index);
      return 0;
    }
    case 59: {  // the volume and the 128-bit identity
      // The middle word differs per node even without unique_indexes, unlike the index from class
      // 6.
      const uint64_t id[3] = {1, 1000 + static_cast<uint64_t>(open->node),
                              g_model->system.unique_indexes ? 0u : 7u};
      std::memcpy(buffer, id, sizeof id);
      return 0;
    }
    default: return kInvalidInfoClass;
  }
}

// Why the node of |open| may not be marked for deletion: 0 when it may.
LONG mark_refusal(const NtOpen& open) {
  // Refusals come in this order: no DELETE access, then a read-only, image or mapped node, then a
  // directory with children.
  const NtNode& node = g_model->nodes[open.node];
  if (!deletes(open.access))
    return kAccessDenied;
  if ((node.attributes & FILE_ATTRIBUTE_READONLY) || node.image || node.mapped)
    return kCannotDelete;
  if (node.directory && !node.children.empty())
    return kDirectoryNotEmpty;
  return 0;
}

LONG set_disposition(NtOpen* open, bool delete_file, bool posix) {
  NtNode& node = g_model->nodes[open->node];
  // Clearing a mark is never refused.
  if (delete_file) {
    if (const LONG refusal = mark_refusal(*open))
      return refusal;
  }
  node.delete_pending = delete_file;
  // Every open's POSIX flag on the node is cleared, and then only this open's is set. The latest
  // call therefore decides whose close removes the name.
  const auto same = g_model->opens_of.equal_range(open->node);
  for (auto it = same.first; it != same.second; ++it)
    g_model->opens.at(it->second).posix_delete = false;
  open->posix_delete = delete_file && posix;
  return 0;
}

LONG set_basic(NtOpen* open, const FILE_BASIC_INFO& info) {
  const ULONG settable = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                         FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                         FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_TEMPORARY |
                         FILE_ATTRIBUTE_OFFLINE |
                         FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
  // Any bit outside |settable| rejects the whole call.
  if (!(open->access & FILE_WRITE_ATTRIBUTES))
    return kAccessDenied;
  // The model is strict where the documentation says "cannot be set".
  if (info.FileAttributes & ~settable)
    return kInvalidParameter;
  NtNode& node = g_model->nodes[open->node];
  const ULONG kept = node.attributes & FILE_ATTRIBUTE_COMPRESSED;
  // The compressed bit survives and NORMAL is never stored. Example: asking for READONLY|NORMAL on
  // a compressed file leaves COMPRESSED|READONLY.
  node.attributes = kept | (info.FileAttributes & ~FILE_ATTRIBUTE_NORMAL);
  return 0;
}

LONG WINAPI model_set_information(HANDLE handle, NtIoStatus* /*io*/,
                                  void* buffer, ULONG length,
                                  int information_class) {
  NtOpen* open = open_of(handle);
  if (!open)
    return kAccessDenied;
  switch (information_class) {
    // Class 4 reads a FILE_BASIC_INFO. Class 13 reads a BOOLEAN whose mark is never POSIX.
    case 4: return set_basic(open, *static_cast<FILE_BASIC_INFO*>(buffer));
    case 13:
      return set_disposition(open, *static_cast<BOOLEAN*>(buffer) != 0, false);
    case 64: {
      // Counted even when the system lacks posix_deletion and refuses the call.
      ++g_model->disposition_ex_calls;
      if (!g_model->system.posix_deletion)
        return kInvalidInfoClass;
      ULONG flags = 0;
      std::memcpy(&flags, buffer, sizeof flags);
      // A wrong length or an extra flag is logged in |broken|, yet the two known bits are still
      // applied.
      if (length != sizeof flags ||
          (flags & ~(kDispositionDelete | kDispositionPosixSemantics)))
        g_model->broken.push_back("a POSIX mark with other flags");
      return set_disposition(open, (flags & kDispositionDelete) != 0,
                             (flags & kDispositionPosixSemantics) != 0);
    }
    default: return kInvalidInfoClass;
  }
}

LONG WINAPI model_query_object(HANDLE handle, int information_class,
                               void* buffer, ULONG /*length*/,
                               ULONG* /*returned*/) {
  const NtOpen* open = open_of(handle);
  if (!open || information_class != 1)
    return kInvalidInfoClass;
  // Writes the NtUnicodeString and its text directly after it in |buffer|, then points the string
  // at that text. The length is in bytes, there is no terminator, and the path is the one the open
  // was made with.
  auto* name = static_cast<NtUnicodeString*>(buffer);
  auto* text = reinterpret_cast<wchar_t*>(name + 1);
  std::copy(open->path.begin(), open->path.end(), text);
  name->buffer = text;
  name->length = static_cast<USHORT>(open->path.size() * sizeof(wchar_t));
  name->maximum_length = name->length;
  return 0;
}

// A POSIX mark takes the name when its handle closes; an older one when
// the last handle does, whoever's.
LONG WINAPI model_close(HANDLE handle) {
  const NtOpen* open = open_of(handle);
  if (!open)
    return kAccessDenied;
  // Node and mark are copied before the erase, because |open| points into the erased map entry.
  const int node = open->node;
  const bool posix = open->posix_delete;
  g_model->opens.erase(handle);
  const auto same = g_model->opens_of.equal_range(node);
  // Only this handle's entry under the node is removed. Example: with two handles and a POSIX mark
  // on the first, closing the first unlinks the name. With an older mark, the name goes only when
  // the second closes too.
  for (auto it = same.first; it != same.second; ++it)
    if (it->second == handle) {
      g_model->opens_of.erase(it);
      break;
    }
  const bool open_still = g_model->opens_of.count(node) != 0;
  if (g_model->nodes[node].delete_pending && (posix || !open_still))
    unlink_node(g_model, node);
  return 0;
}

}  // namespace

void nt_model_reset(NtModel* model, const NtSystem& system) {
  *model = NtModel();
  model->system = system;
  model->nodes.emplace_back();
  model->nodes[0].directory = true;
  g_model = model;
}

int nt_add(NtModel* model, const std::wstring& path, bool directory) {
  const size_t slash = path.rfind(L'\\');
  // The parent is found by following links. Any child already under the same name is replaced in
  // the parent's map.
  const int parent = walk(*model, path.substr(0, slash), true);
  const int node = static_cast<int>(model->nodes.size());
  model->nodes.emplace_back();
  model->nodes[node].directory = directory;
  model->nodes[node].parent = parent;
  model->nodes[node].name = path.substr(slash + 1);
  model->nodes[parent].children[model->nodes[node].name] = node;
  return node;
}

int nt_add_reparse(NtModel* model, const std::wstring& path, bool directory,
                   ULONG tag, const std::wstring& target) {
  const int node = nt_add(model, path, directory);
  model->nodes[node].reparse_tag = tag;
  // The target is resolved when the link is added, following links. An empty target leaves it as
  // it was.
  if (!target.empty())
    model->nodes[node].target = walk(*model, target, true);
  return node;
}

// Adds another name for an existing node. The node keeps its first name and parent, so unlink_node
// erases only that first name.
void nt_add_name(NtModel* model, const std::wstring& path,
                 const std::wstring& existing) {
  const size_t slash = path.rfind(L'\\');
  const int parent = walk(*model, path.substr(0, slash), true);
  model->nodes[parent].children[path.substr(slash + 1)] =
      walk(*model, existing, false);
}

int nt_find(const NtModel& model, const std::wstring& path) {
  // The final link is not followed, so a link is found as itself.
  return walk(model, path, false);
}

LONG nt_other_open(NtModel* model, const std::wstring& path, ACCESS_MASK access,
                   ULONG sharing) {
  const int node = walk(*model, path, true);
  // The handle is not returned. The open stays until nt_close_others closes it, and until then it
  // takes part in sharing and in deferred deletion.
  HANDLE handle = nullptr;
  return node < 0
             ? kObjectNameNotFound
             : open_node(model, node, access, sharing, false, path, &handle);
}

void nt_close_others(NtModel* model) {
  // Collected first because model_close erases from |opens|. Each close may complete a pending
  // deletion.
  std::vector<HANDLE> others;
  for (const auto& open : model->opens)
    if (!open.second.ours)
      others.push_back(open.first);
  for (HANDLE handle : others)
    model_close(handle);
}

const WindowsFileCalls& nt_model_calls() {
  // Built once. The functions act on g_model, so nt_model_reset must come before any call through
  // them.
  static const WindowsFileCalls calls = {
      model_create_file,     model_nt_create_file,
      model_query_directory, model_query_information,
      model_set_information, model_query_object,
      model_close,           false};
  return calls;
}
