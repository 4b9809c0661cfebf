/*
 * Registers a GObject type at run time that implements the Nautilus file info interface, and keeps
 * a map from path to living object. NewTestFile enters an object in the map, Finalize takes it
 * out, and Lookup answers from it once InstallFileLookup has set the hook. The map holds no
 * reference, so an entry lasts as long as someone else keeps the object alive.
 */
#include "TestFileInfo.h"

#include <map>

// The library's hook behind nautilus_file_info_lookup and _create; the file manager sets it
// at start.
extern "C" NautilusFileInfo* (*nautilus_file_info_getter)(GFile* location, gboolean create);

namespace qb::test {

namespace {

// GObject allocates this struct zero-filled and runs no C++ constructor for it. The emblem vector
// is therefore a pointer, made in InstanceInit and deleted in Finalize. The parent must stay the
// first field, or the casts between the two types break.
struct TestFile {
  GObject parent;
  GFile* location;
  gboolean directory;
  std::vector<std::string>* emblems;
  int invalidations;
};

struct TestFileClass {
  GObjectClass parent;
};

GObjectClass* g_parentClass = nullptr;

std::map<std::string, TestFile*>& LiveFiles() {
  static std::map<std::string, TestFile*> files;
  return files;
}

TestFile* AsTest(NautilusFileInfo* file) { return reinterpret_cast<TestFile*>(file); }

GFile* GetLocation(NautilusFileInfo* file) { return G_FILE(g_object_ref(AsTest(file)->location)); }
gboolean IsDirectory(NautilusFileInfo* file) { return AsTest(file)->directory; }
gboolean IsGone(NautilusFileInfo*) { return FALSE; }
char* GetUri(NautilusFileInfo* file) { return g_file_get_uri(AsTest(file)->location); }
char* GetName(NautilusFileInfo* file) { return g_file_get_basename(AsTest(file)->location); }
void AddEmblem(NautilusFileInfo* file, const char* emblem) { AsTest(file)->emblems->push_back(emblem); }
// As the file manager does: the extensions' emblems go until the providers are asked again.
void Invalidate(NautilusFileInfo* file) {
  ++AsTest(file)->invalidations;
  AsTest(file)->emblems->clear();
}

void FileInfoInit(gpointer iface, gpointer) {
  auto* info = static_cast<NautilusFileInfoInterface*>(iface);
  info->get_location = &GetLocation;
  info->is_directory = &IsDirectory;
  info->is_gone = &IsGone;
  info->get_uri = &GetUri;
  info->get_name = &GetName;
  info->add_emblem = &AddEmblem;
  info->invalidate_extension_info = &Invalidate;
}

void Finalize(GObject* object) {
  auto* file = reinterpret_cast<TestFile*>(object);
  // The search goes by object, not by path: a file made from a URI was not entered, and a newer
  // file may have taken over the path, whose entry must stay.
  for (auto it = LiveFiles().begin(); it != LiveFiles().end(); ++it) {
    if (it->second == file) {
      LiveFiles().erase(it);
      break;
    }
  }
  g_object_unref(file->location);
  delete file->emblems;
  g_parentClass->finalize(object);
}

void ClassInit(gpointer klass, gpointer) {
  g_parentClass = G_OBJECT_CLASS(g_type_class_peek_parent(klass));
  G_OBJECT_CLASS(klass)->finalize = &Finalize;
}

void InstanceInit(GTypeInstance* instance, gpointer) {
  reinterpret_cast<TestFile*>(instance)->emblems = new std::vector<std::string>();
}

GType TestFileType() {
  static GType type = [] {
    static const GTypeInfo info = {
        sizeof(TestFileClass), nullptr, nullptr, &ClassInit, nullptr, nullptr, sizeof(TestFile), 0, &InstanceInit,
        nullptr};
    static const GInterfaceInfo fileInfo = {&FileInfoInit, nullptr, nullptr};
    GType t = g_type_register_static(G_TYPE_OBJECT, "QBTestFileInfo", &info, GTypeFlags(0));
    g_type_add_interface_static(t, NAUTILUS_TYPE_FILE_INFO, &fileInfo);
    return t;
  }();
  return type;
}

// Takes over the caller's reference to the location; Finalize gives it back.
NautilusFileInfo* NewFile(GFile* location, bool directory) {
  auto* file = static_cast<TestFile*>(g_object_new(TestFileType(), nullptr));
  file->location = location;
  file->directory = directory;
  return NAUTILUS_FILE_INFO(file);
}

// The create flag is ignored, so an unknown path gives null even when creation is asked for. A
// file that is found comes with a new reference for the caller.
NautilusFileInfo* Lookup(GFile* location, gboolean) {
  char* path = g_file_get_path(location);
  if (!path) return nullptr;
  auto it = LiveFiles().find(path);
  g_free(path);
  return it == LiveFiles().end() ? nullptr : NAUTILUS_FILE_INFO(g_object_ref(it->second));
}

}  // namespace

NautilusFileInfo* NewTestFile(const std::string& path, bool directory) {
  NautilusFileInfo* file = NewFile(g_file_new_for_path(path.c_str()), directory);
  // A second file at the same path replaces the entry; the older object lives on but is no longer
  // found.
  LiveFiles()[path] = AsTest(file);
  return file;
}

NautilusFileInfo* NewTestFileForUri(const std::string& uri) { return NewFile(g_file_new_for_uri(uri.c_str()), false); }

std::vector<std::string> EmblemsOf(NautilusFileInfo* file) { return *AsTest(file)->emblems; }

int InvalidationsOf(NautilusFileInfo* file) { return AsTest(file)->invalidations; }

void InstallFileLookup() { nautilus_file_info_getter = &Lookup; }

}  // namespace qb::test
