// ZVCProgram: one GL program of a vertex and a fragment shader, each given
// as GLSL ES source text or as a built-in shader key (any text beginning
// "zvc_", compiled by ZVCShaderManager). Attributes are bound to their list
// position, before linking. Programs come from the context's program cache,
// so one program serves every filter with the same two shader texts.
//
// Threading: every method runs on the GL queue with the shared context
// current. The destructor deletes the GL names on the thread that drops the
// last reference (in practice the context's teardown, on the GL queue).
#pragma once

#include <GLES2/gl2.h>

#include <EGL/egl.h>

#include <memory>
#include <string>
#include <vector>

namespace zvmorvik {

class ZVCContext;

class ZVCProgram {
 public:
  // Compiles both shaders and attaches them, whatever the results; failures
  // log "Failed to compile vertex shader" / "Failed to compile fragment
  // shader".
  ZVCProgram(const std::string& vertexShaderString, const std::string& fragmentShaderString);
  ~ZVCProgram();
  ZVCProgram(const ZVCProgram&) = delete;
  ZVCProgram& operator=(const ZVCProgram&) = delete;

  // Reads the shader texts from "<resource folder>/<name>.vsh" / ".fsh".
  // The folder is set with setResourceFolder (default: the working folder).
  static void setResourceFolder(const std::string& folder);
  // The file forms: shader texts read from "<name>.vsh" / "<name>.fsh".
  static std::shared_ptr<ZVCProgram> withVertexShaderStringAndFragmentFile(const std::string& vertexShaderString,
                                                                         const std::string& fragmentShaderFilename);
  static std::shared_ptr<ZVCProgram> withShaderFiles(const std::string& vertexShaderFilename,
                                                     const std::string& fragmentShaderFilename);
  static std::string resourceFolder();
  static std::string loadResource(const std::string& name, const char* type);

  bool compileShader(GLuint* shader, GLenum type, const std::string& source);
  bool compileShaderKey(GLuint* shader, GLenum type, const std::string& key);

  void addAttribute(const std::string& name);
  GLuint attributeIndex(const std::string& name) const;
  GLint uniformIndex(const std::string& name) const;
  bool link();
  void use();
  void validate();

  GLuint program() const { return program_; }
  GLuint vertShader() const { return vertShader_; }
  GLuint fragShader() const { return fragShader_; }
  bool initialized() const { return initialized_; }
  const std::vector<std::string>& attributes() const { return attributes_; }
  const std::string& vertexShaderLog() const { return vertexShaderLog_; }
  const std::string& fragmentShaderLog() const { return fragmentShaderLog_; }
  const std::string& programLog() const { return programLog_; }
  // The context whose cache holds this program: once it is torn down the
  // GL names went with its EGL context and are not deleted again.
  void setOwner(std::weak_ptr<ZVCContext> owner) { owner_ = std::move(owner); }

 private:
  std::vector<std::string> attributes_;
  std::vector<std::string> uniforms_;
  GLuint program_ = 0;
  GLuint vertShader_ = 0;
  GLuint fragShader_ = 0;
  bool initialized_ = false;
  std::string vertexShaderLog_;
  std::string fragmentShaderLog_;
  std::string programLog_;
  std::weak_ptr<ZVCContext> owner_;
  EGLContext madeIn_ = EGL_NO_CONTEXT;
};

}  // namespace zvmorvik
