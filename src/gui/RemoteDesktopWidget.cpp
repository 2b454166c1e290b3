/*
 * Draws decoded NV12 frames in an OpenGL widget. updateFrame parks the newest frame under
 * pendingMutex_ and asks for a repaint. paintGL takes that frame, uploadFrame checks it with
 * frameDefect and writes its Y plane and interleaved UV plane into two textures (re-created when
 * the size or strides change), and drawPicture renders one quad through an RGB-converting shader
 * inside the viewport that videoRect gives. initializeGL builds the shader program, trying GLSL
 * 3.30 first and 1.30 second, along with the vertex buffer; until that succeeds, glReady_ stays
 * false and nothing is drawn. Zoom, pan, scale mode and full screen only change the geometry and
 * ask for repaints.
 */
#include "RemoteDesktopWidget.h"

#include <QOpenGLShaderProgram>
#include <QWindow>

#include <spdlog/spdlog.h>

#include "ViewerGeometry.h"

namespace veltrix {

namespace {

// Two triangles covering the viewport: position x, y then texture s, t. t = 0 is the picture's
// top row, as the planes are uploaded top row first.
constexpr GLfloat kQuad[] = {
    -1.0f, 1.0f,  0.0f, 0.0f,  -1.0f, -1.0f, 0.0f, 1.0f,  1.0f, -1.0f, 1.0f, 1.0f,
    -1.0f, 1.0f,  0.0f, 0.0f,  1.0f,  -1.0f, 1.0f, 1.0f,  1.0f, 1.0f,  1.0f, 0.0f,
};
// Six vertices of four floats each: 6 × 4 × 4 bytes = 96. This matches the 16-byte vertex stride
// in createBuffers and the count of 6 passed to glDrawArrays.
static_assert(sizeof(kQuad) == 96);

// The 3.30 shaders fix the attribute locations with layout qualifiers. The 1.30 ones get the same
// locations, 0 and 1, that the vertex array uses through bindAttributeLocation in
// buildFallbackProgram.
constexpr const char* kVertex330 = R"(#version 330 core
layout(location = 0) in vec2 aPosition;
layout(location = 1) in vec2 aTexCoord;
out vec2 vTexCoord;
void main() {
    vTexCoord = aTexCoord;
    gl_Position = vec4(aPosition, 0.0, 1.0);
}
)";

// Full-range BT.601: Y is used as it is, chroma is centred on 0.5.
constexpr const char* kFragment330 = R"(#version 330 core
in vec2 vTexCoord;
uniform sampler2D yTexture;
uniform sampler2D uvTexture;
out vec4 fragColor;
void main() {
    float y = texture(yTexture, vTexCoord).r;
    vec2 chroma = texture(uvTexture, vTexCoord).rg - vec2(0.5, 0.5);
    float u = chroma.x;
    float v = chroma.y;
    fragColor = vec4(clamp(y + 1.402 * v, 0.0, 1.0),
                     clamp(y - 0.344 * u - 0.714 * v, 0.0, 1.0),
                     clamp(y + 1.772 * u, 0.0, 1.0), 1.0);
}
)";

// Fallback for contexts without GLSL 3.30: the same math, written with attribute, varying,
// texture2D and gl_FragColor.
constexpr const char* kVertex130 = R"(#version 130
attribute vec2 aPosition;
attribute vec2 aTexCoord;
varying vec2 vTexCoord;
void main() {
    vTexCoord = aTexCoord;
    gl_Position = vec4(aPosition, 0.0, 1.0);
}
)";

constexpr const char* kFragment130 = R"(#version 130
varying vec2 vTexCoord;
uniform sampler2D yTexture;
uniform sampler2D uvTexture;
void main() {
    float y = texture2D(yTexture, vTexCoord).r;
    vec2 chroma = texture2D(uvTexture, vTexCoord).rg - vec2(0.5, 0.5);
    float u = chroma.x;
    float v = chroma.y;
    gl_FragColor = vec4(clamp(y + 1.402 * v, 0.0, 1.0),
                        clamp(y - 0.344 * u - 0.714 * v, 0.0, 1.0),
                        clamp(y + 1.772 * u, 0.0, 1.0), 1.0);
}
)";

// Linear filtering smooths the picture when it is scaled in either direction. Clamping to the edge
// keeps texels at s or t of 0 and 1 from blending with the opposite side of the picture.
void setTextureParameters(QOpenGLExtraFunctions& gl) {
    gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
}

}  // namespace

// Strong focus lets the widget take the keyboard by click or by Tab. Mouse tracking delivers moves
// even with no button held.
RemoteDesktopWidget::RemoteDesktopWidget(QWidget* parent) : QOpenGLWidget(parent) {
    setFocusPolicy(Qt::StrongFocus);
    setMouseTracking(true);
    spdlog::debug("RemoteDesktopWidget created");
}

// makeCurrent is needed because GL names can only be deleted while their context is current.
RemoteDesktopWidget::~RemoteDesktopWidget() {
    makeCurrent();
    deleteGlObjects();
    doneCurrent();
    spdlog::debug("RemoteDesktopWidget destroyed");
}

void RemoteDesktopWidget::deleteGlObjects() {
    // With no context (initializeGL never ran), there is nothing to delete.
    if (!context()) {
        return;
    }
    // Each name is zeroed after deletion, so a second call does not delete anything twice.
    if (yTexture_ != 0) {
        glDeleteTextures(1, &yTexture_);
        yTexture_ = 0;
    }
    if (uvTexture_ != 0) {
        glDeleteTextures(1, &uvTexture_);
        uvTexture_ = 0;
    }
    if (vertexBuffer_.isCreated()) {
        vertexBuffer_.destroy();
    }
    if (vertexArray_ != 0) {
        glDeleteVertexArrays(1, &vertexArray_);
        vertexArray_ = 0;
    }
    program_.reset();
}

// A null frame is ignored. Otherwise the frame replaces any frame still pending, so paintGL
// uploads only the newest one and the others are dropped.
void RemoteDesktopWidget::updateFrame(std::shared_ptr<DecodedFrame> frame) {
    if (!frame) {
        return;
    }
    {
        std::lock_guard lock(pendingMutex_);
        pendingFrame_ = std::move(frame);
    }
    update();
}

void RemoteDesktopWidget::clearPicture() {
    {
        std::lock_guard lock(pendingMutex_);
        pendingFrame_.reset();
    }
    // Without a frame size nothing is drawn; the next picture re-creates the textures.
    frameWidth_ = 0;
    frameHeight_ = 0;
    update();
}

// Resets the zoom to 1 and centres the pan, and emits 1.0 even if the zoom already was 1.
void RemoteDesktopWidget::setScaleMode(int mode) {
    scaleMode_ = mode;
    zoom_ = 1.0;
    panX_ = 0.5;
    panY_ = 0.5;
    emit zoomChanged(1.0);
    update();
}

void RemoteDesktopWidget::setViewingMode(bool enabled) {
    // The releases are sent while viewingMode_ is still true, because releaseEverythingHeld does
    // nothing outside viewing mode.
    if (!enabled) {
        releaseEverythingHeld();
    }
    viewingMode_ = enabled;
    spdlog::info("RemoteDesktopWidget viewing mode {}", enabled ? "enabled" : "disabled");
}

void RemoteDesktopWidget::setZoom(double factor) {
    // The zoom is clamped to 1–8, and a change smaller than 1e-6 emits nothing. Example: 7 × 1.25
    // = 8.75 becomes 8; at 8, a further zoom-in returns here.
    const double clamped = std::clamp(factor, 1.0, 8.0);
    if (std::abs(clamped - zoom_) < 1e-6) {
        return;
    }
    zoom_ = clamped;
    // At zoom 1 the pan is centred again; above 1, the pan is kept.
    if (zoom_ <= 1.000001) {
        panX_ = 0.5;
        panY_ = 0.5;
    }
    emit zoomChanged(zoom_);
    update();
}

void RemoteDesktopWidget::resetZoom() {
    // If the view is already centred at zoom 1, there is no signal and no repaint.
    if (std::abs(zoom_ - 1.0) < 1e-6 && std::abs(panX_ - 0.5) < 1e-6 && std::abs(panY_ - 0.5) < 1e-6) {
        return;
    }
    applyZoomAndPan(1.0, 0.5, 0.5);
}

// Unlike setZoom, this emits zoomChanged even when the zoom stays the same, which a reset that
// only moves the pan needs.
void RemoteDesktopWidget::applyZoomAndPan(double zoom, double panX, double panY) {
    zoom_ = zoom;
    panX_ = panX;
    panY_ = panY;
    emit zoomChanged(zoom_);
    update();
}

void RemoteDesktopWidget::toggleFullScreen() {
    QWidget* top = window();
    if (top->isFullScreen()) {
        // Back to the state before full screen: a maximised viewer stays maximised.
        if (maximizedBeforeFullScreen_)
            top->showMaximized();
        else
            top->showNormal();
    } else {
        // The maximised state is recorded only on entering full screen, and leaving restores from
        // it.
        maximizedBeforeFullScreen_ = top->isMaximized();
        top->showFullScreen();
    }
}

// The widget's size in device pixels, which is what glViewport takes.
QSize RemoteDesktopWidget::devicePixelSize() const {
    return toDevicePixels(size(), devicePixelRatioF());
}

// videoRect is in logical widget pixels; drawPicture scales it by the device pixel ratio.
QRect RemoteDesktopWidget::videoRect() const {
    return ViewerGeometry{QSize(frameWidth_, frameHeight_), size(), devicePixelRatioF(), scaleMode_, zoom_, panX_, panY_}
        .videoRect();
}

// 64-bit arithmetic keeps stride × rows from overflowing int.
std::string RemoteDesktopWidget::frameDefect(const DecodedFrame& frame) {
    const std::int64_t w = frame.width;
    const std::int64_t h = frame.height;
    if (w <= 0 || h <= 0) {
        return "empty picture";
    }
    if (frame.strideY < w) {
        return "Y stride below the width";
    }
    // Chroma is half the width, rounded down, with two bytes per sample. Width 1921 gives 960
    // samples, so 1920 bytes per row.
    const std::int64_t uvRowBytes = 2 * (w / 2);
    // UV rows are handed to GL as strideUV / 2 two-byte texels, so an odd stride cannot be
    // described to it.
    if (frame.strideUV < uvRowBytes || frame.strideUV % 2 != 0) {
        return "UV stride below the chroma row or odd";
    }
    // GL reads whole strides for every row but the last, which it reads only as far as the width.
    const std::int64_t yNeeded = frame.strideY * (h - 1) + w;
    const std::int64_t uvRows = h / 2;
    // With strideUV 2048 and 540 chroma rows: 2048 × 539 + 1920 = 1,105,792 bytes. A height of 1
    // gives no chroma rows and needs no UV bytes.
    const std::int64_t uvNeeded = uvRows > 0 ? frame.strideUV * (uvRows - 1) + uvRowBytes : 0;
    if (static_cast<std::int64_t>(frame.y.size()) < yNeeded || static_cast<std::int64_t>(frame.uv.size()) < uvNeeded) {
        return "plane shorter than its size and stride";
    }
    return {};
}

// Runs with the context current, before the first resizeGL or paintGL. Every failure returns with
// glReady_ still false, which leaves paintGL doing nothing.
void RemoteDesktopWidget::initializeGL() {
    initializeOpenGLFunctions();
    spdlog::info("OpenGL initialised: vendor={}, renderer={}", reinterpret_cast<const char*>(glGetString(GL_VENDOR)),
                 reinterpret_cast<const char*>(glGetString(GL_RENDERER)));
    glClearColor(0.0f, 0.0f, 0.0f, 1.0f);

    if (buildPrimaryProgram()) {
        spdlog::info("Using GLSL 3.30 shaders");
    } else {
        spdlog::warn("GLSL 3.30 shaders failed, trying 1.30 fallback");
        if (!buildFallbackProgram()) {
            return;
        }
        spdlog::info("Using GLSL 1.30 fallback shaders");
    }

    // drawPicture uses these locations to point yTexture at unit 0 and uvTexture at unit 1.
    yTextureLocation_ = program_->uniformLocation("yTexture");
    uvTextureLocation_ = program_->uniformLocation("uvTexture");
    if (yTextureLocation_ < 0 || uvTextureLocation_ < 0) {
        spdlog::error("Failed to locate texture uniforms (yTexture={}, uvTexture={})", yTextureLocation_,
                      uvTextureLocation_);
        return;
    }
    createBuffers();
    glReady_ = true;
    spdlog::info("RemoteDesktopWidget GL initialisation complete");
}

// Replaces any earlier program. Failures here are not logged; initializeGL then tries the
// fallback.
bool RemoteDesktopWidget::buildPrimaryProgram() {
    program_ = std::make_unique<QOpenGLShaderProgram>();
    return program_->addShaderFromSourceCode(QOpenGLShader::Vertex, kVertex330) &&
           program_->addShaderFromSourceCode(QOpenGLShader::Fragment, kFragment330) && program_->link();
}

bool RemoteDesktopWidget::buildFallbackProgram() {
    program_ = std::make_unique<QOpenGLShaderProgram>();
    if (!program_->addShaderFromSourceCode(QOpenGLShader::Vertex, kVertex130)) {
        spdlog::error("Vertex shader 1.30 failed: {}", program_->log().toStdString());
        return false;
    }
    if (!program_->addShaderFromSourceCode(QOpenGLShader::Fragment, kFragment130)) {
        spdlog::error("Fragment shader 1.30 failed: {}", program_->log().toStdString());
        return false;
    }
    // These bindings must come before link, which is when they take effect.
    program_->bindAttributeLocation("aPosition", 0);
    program_->bindAttributeLocation("aTexCoord", 1);
    if (!program_->link()) {
        spdlog::error("Shader 1.30 link failed: {}", program_->log().toStdString());
        return false;
    }
    return true;
}

// Records the quad's layout in a vertex array object. Attribute 0 reads x, y at offset 0 and
// attribute 1 reads s, t at offset 8; vertices are 16 bytes apart.
void RemoteDesktopWidget::createBuffers() {
    glGenVertexArrays(1, &vertexArray_);
    glBindVertexArray(vertexArray_);
    checkGlError("glGenVertexArrays");
    vertexBuffer_.create();
    vertexBuffer_.bind();
    vertexBuffer_.setUsagePattern(QOpenGLBuffer::StaticDraw);
    vertexBuffer_.allocate(kQuad, sizeof(kQuad));
    constexpr GLsizei kVertexBytes = 4 * sizeof(GLfloat);
    glEnableVertexAttribArray(0);
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, kVertexBytes, nullptr);
    glEnableVertexAttribArray(1);
    glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, kVertexBytes, reinterpret_cast<const void*>(2 * sizeof(GLfloat)));
    // The attribute pointers keep their buffer, so the buffer can be released once the vertex
    // array is unbound.
    glBindVertexArray(0);
    vertexBuffer_.release();
}

void RemoteDesktopWidget::checkGlError(const char* tag) {
    // GL can hold several error flags at once. The loop drains all of them, so a later check does
    // not report errors from this step.
    for (GLenum code = glGetError(); code != GL_NO_ERROR; code = glGetError()) {
        spdlog::error("OpenGL error in {}: 0x{:04X}", tag, static_cast<unsigned>(code));
    }
}

// Allocates empty textures sized to the frame; uploadFrame's glTexSubImage2D fills them. The
// strides are stored so that uploadFrame can tell when they change.
void RemoteDesktopWidget::recreateTextures(int width, int height, int strideY, int strideUV) {
    if (yTexture_ != 0) {
        glDeleteTextures(1, &yTexture_);
    }
    if (uvTexture_ != 0) {
        glDeleteTextures(1, &uvTexture_);
    }
    textureWidth_ = width;
    textureHeight_ = height;
    textureStrideY_ = strideY;
    textureStrideUV_ = strideUV;

    glGenTextures(1, &yTexture_);
    glBindTexture(GL_TEXTURE_2D, yTexture_);
    setTextureParameters(*this);
    // Rows are packed byte by byte. With GL's default alignment of 4, GL would assume a row length
    // is rounded up to a multiple of four bytes.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, strideY);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, width, height, 0, GL_RED, GL_UNSIGNED_BYTE, nullptr);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    checkGlError("create Y texture");

    glGenTextures(1, &uvTexture_);
    glBindTexture(GL_TEXTURE_2D, uvTexture_);
    setTextureParameters(*this);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, strideUV / 2);  // counted in two-byte texels
    // One RG texel for each 2×2 block of pixels: 1920×1080 gives 960×540.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RG8, width / 2, height / 2, 0, GL_RG, GL_UNSIGNED_BYTE, nullptr);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    checkGlError("create UV texture");
    glBindTexture(GL_TEXTURE_2D, 0);

    spdlog::info("Created NV12 textures: {}x{} (yStride={}, uvStride={})", width, height, strideY, strideUV);
}

void RemoteDesktopWidget::uploadFrame(const DecodedFrame& frame) {
    // A defective frame is dropped before any GL call.
    if (const std::string defect = frameDefect(frame); !defect.empty()) {
        spdlog::warn("RemoteDesktopWidget dropped a frame {}x{} (yStride={}, uvStride={}): {}", frame.width,
                     frame.height, frame.strideY, frame.strideUV, defect);
        return;
    }
    // Both textures are re-created on any change of size or stride, or when none exists yet. After
    // clearPicture, the zeroed frame size forces this.
    if (frame.width != frameWidth_ || frame.height != frameHeight_ || frame.strideY != textureStrideY_ ||
        frame.strideUV != textureStrideUV_ || yTexture_ == 0) {
        recreateTextures(frame.width, frame.height, frame.strideY, frame.strideUV);
        frameWidth_ = frame.width;
        frameHeight_ = frame.height;
    }
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glBindTexture(GL_TEXTURE_2D, yTexture_);
    // With the row length set to the stride, GL reads width bytes of each row and then moves
    // strideY bytes on to the next, skipping the padding.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, frame.strideY);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, frame.width, frame.height, GL_RED, GL_UNSIGNED_BYTE, frame.y.data());
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    checkGlError("upload Y texture");

    const int chromaHeight = frame.height / 2;
    // A frame one pixel wide or high has no chroma columns or rows, so there is no UV data to
    // upload.
    if (frame.width / 2 > 0 && chromaHeight > 0) {
        glBindTexture(GL_TEXTURE_2D, uvTexture_);
        glPixelStorei(GL_UNPACK_ROW_LENGTH, frame.strideUV / 2);
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, frame.width / 2, chromaHeight, GL_RG, GL_UNSIGNED_BYTE,
                        frame.uv.data());
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        checkGlError("upload UV texture");
    }
    glBindTexture(GL_TEXTURE_2D, 0);
}

// Emits only on a real change, so both resizeGL and every paintGL can call it.
void RemoteDesktopWidget::announceDeviceSize() {
    const QSize deviceSize = devicePixelSize();
    if (deviceSize != lastDeviceSize_) {
        lastDeviceSize_ = deviceSize;
        emit displayResolutionChanged(deviceSize);
    }
}

void RemoteDesktopWidget::resizeGL(int w, int h) {
    spdlog::debug("RemoteDesktopWidget resized to {}x{}", w, h);
    announceDeviceSize();
}

void RemoteDesktopWidget::paintGL() {
    if (!glReady_) {
        return;
    }
    announceDeviceSize();
    const QSize deviceSize = devicePixelSize();
    glViewport(0, 0, deviceSize.width(), deviceSize.height());
    glClear(GL_COLOR_BUFFER_BIT);

    std::shared_ptr<DecodedFrame> frame;
    {
        // The frame is taken under the lock and uploaded outside it, so updateFrame waits only for
        // the pointer swap.
        std::lock_guard lock(pendingMutex_);
        frame = std::move(pendingFrame_);
        pendingFrame_.reset();
    }
    if (frame) {
        uploadFrame(*frame);
    }
    // After clearPicture, frameWidth_ is 0, so the view is only cleared to black.
    if (yTexture_ != 0 && uvTexture_ != 0 && frameWidth_ > 0 && frameHeight_ > 0) {
        drawPicture();
    }
}

// glViewport counts device pixels from the bottom left, while videoRect is in logical pixels from
// the top left. Example: ratio 1.5, device height 900, rect y 100 and height 400 give bottom = 900
// − 750 = 150.
void RemoteDesktopWidget::drawPicture() {
    const double dpr = devicePixelRatioF();
    const QRect rect = videoRect();
    const int x = roundHalfAway(rect.x() * dpr);
    const int width = roundHalfAway(rect.width() * dpr);
    const int height = roundHalfAway(rect.height() * dpr);
    const int bottom = devicePixelSize().height() - roundHalfAway((rect.y() + rect.height()) * dpr);
    glViewport(x, bottom, width, height);

    program_->bind();
    // Y is sampled from texture unit 0 and UV from unit 1, matching the sampler uniform set after
    // each bind.
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, yTexture_);
    program_->setUniformValue(yTextureLocation_, 0);
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D, uvTexture_);
    program_->setUniformValue(uvTextureLocation_, 1);
    glBindVertexArray(vertexArray_);
    glDrawArrays(GL_TRIANGLES, 0, 6);
    glBindVertexArray(0);
    glBindTexture(GL_TEXTURE_2D, 0);
    // Unit 0 is made active again with nothing bound, so later binds in uploadFrame act on unit 0.
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, 0);
    program_->release();
    checkGlError("paintGL");
}

}  // namespace veltrix
