#include "editor/FileBaseEditor.h"
namespace kandrel {}
