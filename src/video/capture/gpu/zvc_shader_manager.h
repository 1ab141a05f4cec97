// ZVCShaderManager: the built-in shaders of the filter framework, named by
// keys beginning "zvc_". The table is constant: the smooth-beauty passes
// (horizontal and vertical blur, mix, mask), two single-pass smoothing
// shaders, a chroma key and the two RGB-to-YUV packing shaders. All texts
// are GLSL ES 1.00 and compile unchanged in ES2 and ES3 contexts.
//
// Threading: compileShader runs on the GL queue with the shared context
// current; getStringByKey may be called from any thread.
#pragma once

#include <GLES2/gl2.h>

#include <string>
#include <vector>

namespace zvmorvik {

class ZVCShaderManager {
 public:
  // The text of an exact key match; null for any other key.
  static const char* getStringByKey(const std::string& key);
  // No text for the key: false, nothing made. Else makes a shader of
  // `type`, writes its name to *shader, compiles the text and answers the
  // compile status. A failed compile's log is not kept.
  static bool compileShader(GLuint* shader, GLenum type, const std::string& key);
  // The eleven keys, in table order.
  static std::vector<std::string> allKeys();
};

}  // namespace zvmorvik
