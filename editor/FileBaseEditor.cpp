#include "editor/FileBaseEditor.h"
namespace kandrel {}
namespace kandrel {
int FileBaseEditor(Console&, const EditorConfig&, FileEditorMemory&) { return 0; }
}
