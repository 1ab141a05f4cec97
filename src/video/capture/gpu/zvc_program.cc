/*
 * Builds GL programs from shader text or built-in keys and keeps what is needed to release them
 * again. The constructor compiles and attaches both shaders but does not link; callers then add
 * attributes, call link, and only after that look up uniforms or use the program. Compile failures
 * do not stop construction, so link is the step whose result decides whether the program is
 * usable. File-based shaders pass through loadResource first, which reads from a process-wide
 * folder shared under a mutex.
 */
#include "video/capture/gpu/zvc_program.h"

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/log/zvc_log.h"
#include "platform/gl/gl_display.h"
#include "video/capture/gpu/zvc_context.h"
#include "video/capture/gpu/zvc_shader_manager.h"

#define ZVC_PROGRAM_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace zvmorvik {
namespace {

std::mutex g_folder_mutex;
// Never destroyed: GL threads may still load programs while the process exits.
std::string& g_resource_folder = *new std::string(".");  // guarded by g_folder_mutex

// Tests position 0 only, so a long shader source is not searched through. Any text with this
// prefix is looked up as a key and is not compiled as GLSL, even when no such key exists.
bool IsShaderKey(const std::string& text) { return text.rfind("zvc_", 0) == 0; }

}  // namespace

void ZVCProgram::setResourceFolder(const std::string& folder) {
  std::lock_guard<std::mutex> lock(g_folder_mutex);
  g_resource_folder = folder;
}

// Returns a copy taken under the lock, so loadResource does its file reading without holding the
// mutex.
std::string ZVCProgram::resourceFolder() {
  std::lock_guard<std::mutex> lock(g_folder_mutex);
  return g_resource_folder;
}

// With the default folder, name "blur" and type "fsh" read "./blur.fsh". A refused name and a file
// that cannot be opened both give an empty string, which compileShader then rejects, so the error
// surfaces as a failed compile.
std::string ZVCProgram::loadResource(const std::string& name, const char* type) {
  // A resource name is a plain file name: no folder parts may leave the
  // resource folder.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    ZVC_PROGRAM_LOG(kLevelError, "Shader resource name refused: %s", name.c_str());
    return std::string();
  }
  std::ifstream in(resourceFolder() + "/" + name + "." + type, std::ios::binary);
  if (!in) return std::string();
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::shared_ptr<ZVCProgram> ZVCProgram::withVertexShaderStringAndFragmentFile(
    const std::string& vertexShaderString, const std::string& fragmentShaderFilename) {
  return std::make_shared<ZVCProgram>(vertexShaderString, loadResource(fragmentShaderFilename, "fsh"));
}

std::shared_ptr<ZVCProgram> ZVCProgram::withShaderFiles(const std::string& vertexShaderFilename,
                                                        const std::string& fragmentShaderFilename) {
  return std::make_shared<ZVCProgram>(loadResource(vertexShaderFilename, "vsh"),
                                      loadResource(fragmentShaderFilename, "fsh"));
}

ZVCProgram::ZVCProgram(const std::string& vertexShaderString, const std::string& fragmentShaderString) {
  // Remembered before any GL name is made, because the destructor compares against it.
  madeIn_ = kivo::platform::gl::GLDisplay::CurrentContext();
  program_ = glCreateProgram();
  const bool vertex_ok = IsShaderKey(vertexShaderString)
                             ? compileShaderKey(&vertShader_, GL_VERTEX_SHADER, vertexShaderString)
                             : compileShader(&vertShader_, GL_VERTEX_SHADER, vertexShaderString);
  if (!vertex_ok) ZVC_PROGRAM_LOG(kLevelError, "Failed to compile vertex shader");
  const bool fragment_ok = IsShaderKey(fragmentShaderString)
                               ? compileShaderKey(&fragShader_, GL_FRAGMENT_SHADER, fragmentShaderString)
                               : compileShader(&fragShader_, GL_FRAGMENT_SHADER, fragmentShaderString);
  if (!fragment_ok) ZVC_PROGRAM_LOG(kLevelError, "Failed to compile fragment shader");
  // A shader that failed to compile still has a name and is attached, which makes the later link
  // fail. The name is 0 only when no shader object was created, as with empty source or an unknown
  // key.
  if (vertShader_ != 0) glAttachShader(program_, vertShader_);
  if (fragShader_ != 0) glAttachShader(program_, fragShader_);
}

ZVCProgram::~ZVCProgram() {
  // GL names belong to the EGL context that made them: delete them only
  // where that context is current and still alive.
  auto owner = owner_.lock();
  // An owner that was not set or is already gone does not stop the deletion; the context
  // comparison below then decides alone.
  if (owner && owner->isTornDown()) return;
  // GL names are plain numbers, so deleting them under another context could hit unrelated objects
  // that carry the same numbers.
  if (kivo::platform::gl::GLDisplay::CurrentContext() != madeIn_) return;
  if (vertShader_ != 0) glDeleteShader(vertShader_);
  if (fragShader_ != 0) glDeleteShader(fragShader_);
  if (program_ != 0) glDeleteProgram(program_);
}

bool ZVCProgram::compileShader(GLuint* shader, GLenum type, const std::string& source) {
  if (source.empty()) {
    ZVC_PROGRAM_LOG(kLevelError, "Failed to load vertex shader");
    return false;
  }
  *shader = glCreateShader(type);
  const GLchar* text = source.c_str();
  // The null length array tells GL that the text ends at its terminating zero.
  glShaderSource(*shader, 1, &text, nullptr);
  glCompileShader(*shader);
  GLint status = 0;
  glGetShaderiv(*shader, GL_COMPILE_STATUS, &status);
  if (status != 1) {
    GLint length = 0;
    glGetShaderiv(*shader, GL_INFO_LOG_LENGTH, &length);
    if (length >= 1) {
      std::string log(static_cast<size_t>(length), '\0');
      // The reported length counts the terminating zero, while the call writes back the length
      // without it; the resize below therefore drops the trailing zero from the string.
      glGetShaderInfoLog(*shader, length, &length, log.data());
      log.resize(static_cast<size_t>(std::max<GLint>(length, 0)));
      // The address of the output variable tells which of the two logs to fill, so callers need to
      // pass the members themselves.
      if (shader == &vertShader_) {
        vertexShaderLog_ = log;
      } else {
        fragmentShaderLog_ = log;
      }
    }
  }
  return status == 1;
}

// Fills neither shader log, since the manager does not hand its compile log back.
bool ZVCProgram::compileShaderKey(GLuint* shader, GLenum type, const std::string& key) {
  return ZVCShaderManager::compileShader(shader, type, key);
}

// The list position is the attribute location: the first name gets 0, the second 1. A repeated
// name keeps its first position. GL applies the binding at the next link, so names added after
// link have no effect on the linked program.
void ZVCProgram::addAttribute(const std::string& name) {
  if (std::find(attributes_.begin(), attributes_.end(), name) != attributes_.end()) return;
  attributes_.push_back(name);
  glBindAttribLocation(program_, static_cast<GLuint>(attributes_.size() - 1), name.c_str());
}

// Answers from the list without asking GL. A name that was not added gives the list's size, for
// example 2 after two attributes.
GLuint ZVCProgram::attributeIndex(const std::string& name) const {
  auto it = std::find(attributes_.begin(), attributes_.end(), name);
  return static_cast<GLuint>(it - attributes_.begin());
}

GLint ZVCProgram::uniformIndex(const std::string& name) const {
  // Asked on the GL queue (in line when already there): a lookup from a
  // thread without the context would answer 0 for every name.
  GLint location = -1;
  runZVCSynchronouslyOnVideoProcessingQueue([&] {
    ZVCContext::useImageProcessingContext();
    // GL answers -1 for a name that is not an active uniform, and glUniform calls ignore that
    // location.
    location = glGetUniformLocation(program_, name.c_str());
  });
  return location;
}

bool ZVCProgram::link() {
  glLinkProgram(program_);
  GLint status = 0;
  glGetProgramiv(program_, GL_LINK_STATUS, &status);
  // On failure the shaders stay attached and initialized_ stays false.
  if (status == 0) return false;
  // A linked program keeps its own executable, so the shader objects can go. Detaching comes first
  // because GL only marks an attached shader for deletion. Zeroing the names keeps the destructor
  // from deleting them a second time.
  if (vertShader_ != 0) {
    glDetachShader(program_, vertShader_);
    glDeleteShader(vertShader_);
    vertShader_ = 0;
  }
  if (fragShader_ != 0) {
    glDetachShader(program_, fragShader_);
    glDeleteShader(fragShader_);
    fragShader_ = 0;
  }
  initialized_ = true;
  return true;
}

void ZVCProgram::use() { glUseProgram(program_); }

// GL validates against its current state, so the result holds for the bindings in place at this
// moment. Only the log is kept, and an empty one leaves the previous programLog_ as it was.
void ZVCProgram::validate() {
  glValidateProgram(program_);
  GLint length = 0;
  glGetProgramiv(program_, GL_INFO_LOG_LENGTH, &length);
  if (length > 0) {
    std::string log(static_cast<size_t>(length), '\0');
    glGetProgramInfoLog(program_, length, &length, log.data());
    log.resize(static_cast<size_t>(std::max<GLint>(length, 0)));
    programLog_ = log;
  }
}

}  // namespace zvmorvik
