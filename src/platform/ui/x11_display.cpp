/*
 * The X11 backend. X11Window implements NativeWindow over one Xlib window on the loop's shared
 * connection, and X11Display owns that connection, creates windows and pumps events. Pump drains
 * the queue, finds the Window behind each event through loop_->FindWindow and turns the event into
 * that Window's On* calls. A left press in the caption band is handed to the window manager as a
 * move. The display's own calls check lost() first, so a broken connection is not used again.
 */
#include "platform/ui/x11_display.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <cairo-xlib.h>
#include <unistd.h>

#include <vector>

#include "platform/ui/loop.h"
#include "platform/ui/window.h"
#include "platform/ui/window_tools.h"
#include "platform/ui/x11_common.h"

namespace ui {
namespace {

class X11Window : public NativeWindow {
 public:
  X11Window(Display* d, const NativeSpec& spec) : d_(d), size_(spec.size) {
    int screen = DefaultScreen(d);
    XSetWindowAttributes attrs{};
    attrs.background_pixel = WhitePixel(d, screen);
    // The event mask covers exactly the event kinds that Pump translates.
    attrs.event_mask = ExposureMask | StructureNotifyMask | PointerMotionMask | ButtonPressMask |
                       ButtonReleaseMask | LeaveWindowMask | KeyPressMask;
    w_ = XCreateWindow(d, RootWindow(d, screen), 0, 0, static_cast<unsigned>(size_.w),
                       static_cast<unsigned>(size_.h), 0, CopyFromParent, InputOutput, CopyFromParent,
                       CWBackPixel | CWEventMask, &attrs);
    // Name and class are both the window class, so FindWindowsByClass matches it either way.
    XClassHint hint{const_cast<char*>(spec.window_class.c_str()), const_cast<char*>(spec.window_class.c_str())};
    XSetClassHint(d, w_, &hint);
    SetTitle(spec.title);
    // Format 32 property data is passed to Xlib as longs, hence a long rather than a pid_t.
    long pid = ::getpid();
    XChangeProperty(d, w_, x11::GetAtom(d, "_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
    Atom protocols[] = {x11::GetAtom(d, "WM_DELETE_WINDOW")};
    // With WM_DELETE_WINDOW declared, the window manager sends a close request that Pump routes to
    // OnCloseRequested.
    XSetWMProtocols(d, w_, protocols, 1);
    // The window is marked transient for its owner.
    if (spec.parent) XSetTransientForHint(d, w_, static_cast<::Window>(spec.parent));
    Atom type = x11::GetAtom(d, spec.dialog ? "_NET_WM_WINDOW_TYPE_DIALOG" : "_NET_WM_WINDOW_TYPE_NORMAL");
    XChangeProperty(d, w_, x11::GetAtom(d, "_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&type), 1);
    // The skin draws its own caption and close button.
    long motif[5] = {2, 0, 0, 0, 0};
    Atom motif_atom = x11::GetAtom(d, "_MOTIF_WM_HINTS");
    XChangeProperty(d, w_, motif_atom, motif_atom, 32, PropModeReplace, reinterpret_cast<unsigned char*>(motif), 5);
    // The size hints set min equal to max, which fixes the window's size.
    SetSizeHints();
    if (spec.icon) SetIcon(spec.icon);
    XFlush(d);
  }

  ~X11Window() override {
    // On a lost display nothing is sent; the server side is gone anyway.
    if (!x11::IsLost(d_)) {
      XDestroyWindow(d_, w_);
      XFlush(d_);
    }
  }

  WindowHandle handle() const override { return w_; }

  void Show(bool shown) override {
    if (shown) XMapRaised(d_, w_);
    else XUnmapWindow(d_, w_);
    XFlush(d_);
  }

  void SetTitle(const std::string& title) override {
    Atom utf8 = x11::GetAtom(d_, "UTF8_STRING");
    auto* bytes = reinterpret_cast<const unsigned char*>(title.data());
    int n = static_cast<int>(title.size());
    // The title goes to both the EWMH name and WM_NAME, each as UTF8_STRING.
    XChangeProperty(d_, w_, x11::GetAtom(d_, "_NET_WM_NAME"), utf8, 8, PropModeReplace, bytes, n);
    XChangeProperty(d_, w_, XA_WM_NAME, utf8, 8, PropModeReplace, bytes, n);
  }

  void Move(Point p) override {
    position_ = p;
    XMoveWindow(d_, w_, p.x, p.y);
    // The hints carry the position as well, so they are renewed after every move.
    SetSizeHints();
    XFlush(d_);
  }

  Point position() const override { return position_; }

  void Resize(Size size) override {
    size_ = size;
    // The hints are renewed before the resize, because their min and max would otherwise pin the
    // old size.
    SetSizeHints();
    XResizeWindow(d_, w_, static_cast<unsigned>(size.w), static_cast<unsigned>(size.h));
  }

  void Minimize() override {
    XIconifyWindow(d_, w_, DefaultScreen(d_));
    XFlush(d_);
  }

  void BringToFront() override {
    XMapRaised(d_, w_);
    x11::SendClientMessage(d_, DefaultRootWindow(d_), w_, "_NET_ACTIVE_WINDOW", 1 /* an application */, CurrentTime);
    XFlush(d_);
  }

  Rect ScreenRectOf(WindowHandle handle) override {
    int screen = DefaultScreen(d_);
    Rect whole{0, 0, DisplayWidth(d_, screen), DisplayHeight(d_, screen)};
    // A handle of 0, or one whose attributes cannot be read, yields the whole screen.
    if (!handle) return whole;
    XWindowAttributes attrs{};
    if (!XGetWindowAttributes(d_, static_cast<::Window>(handle), &attrs)) return whole;
    int x = 0, y = 0;
    ::Window child = 0;
    // The window's origin is translated into root coordinates; any frame the window manager adds
    // is not included.
    XTranslateCoordinates(d_, static_cast<::Window>(handle), DefaultRootWindow(d_), 0, 0, &x, &y, &child);
    return {x, y, attrs.width, attrs.height};
  }

  Rect WorkArea() override {
    const Rect screen = ScreenRectOf(0);
    const ::Window root = DefaultRootWindow(d_);
    const std::vector<long> desktop = RootCardinals(root, "_NET_CURRENT_DESKTOP");
    const std::vector<long> areas = RootCardinals(root, "_NET_WORKAREA");
    // _NET_WORKAREA holds four values per desktop. For example, desktop 1 needs at least 8 values
    // and uses values 4 to 7.
    const size_t index = desktop.empty() || desktop[0] < 0 ? 0 : static_cast<size_t>(desktop[0]);
    if (areas.size() < 4 * (index + 1)) return screen;
    const Rect area{static_cast<int>(areas[4 * index]), static_cast<int>(areas[4 * index + 1]),
                    static_cast<int>(areas[4 * index + 2]), static_cast<int>(areas[4 * index + 3])};
    // A window manager's value that does not fit the screen is not trusted.
    if (area.w <= 0 || area.h <= 0 || area.x < screen.x || area.y < screen.y ||
        area.x + area.w > screen.x + screen.w || area.y + area.h > screen.y + screen.h) {
      return screen;
    }
    return area;
  }

  void Present(cairo_surface_t* frame) override {
    int screen = DefaultScreen(d_);
    // The target uses the stored client size. White is painted first, so transparent parts of the
    // frame show the window's white background.
    cairo_surface_t* target = cairo_xlib_surface_create(d_, w_, DefaultVisual(d_, screen), size_.w, size_.h);
    cairo_t* cr = cairo_create(target);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_set_source_surface(cr, frame, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_flush(target);
    cairo_surface_destroy(target);
    XFlush(d_);
  }

  void SetIcons(const std::vector<IconImage>& images) override {
    // Format 32 properties travel as longs: per image width, height, pixels.
    std::vector<long> words;
    // One long per ARGB pixel follows each image's width and height.
    for (const IconImage& image : images) {
      words.push_back(image.width);
      words.push_back(image.height);
      for (uint32_t pixel : image.argb) words.push_back(static_cast<long>(pixel));
    }
    XChangeProperty(d_, w_, x11::GetAtom(d_, "_NET_WM_ICON"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(words.data()), static_cast<int>(words.size()));
    XFlush(d_);
  }

  void PublishControls(const std::string& json) override {
    XChangeProperty(d_, w_, x11::GetAtom(d_, kControlsProperty), x11::GetAtom(d_, "UTF8_STRING"), 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(json.data()),
                    static_cast<int>(json.size()));
    XFlush(d_);
  }

 private:
  void SetIcon(cairo_surface_t* icon) {
    // Only ARGB32 surfaces are copied; any other format leaves the icon unset.
    if (cairo_image_surface_get_format(icon) != CAIRO_FORMAT_ARGB32) return;
    // The flush makes pending drawing visible in the data read below.
    cairo_surface_flush(icon);
    int w = cairo_image_surface_get_width(icon), h = cairo_image_surface_get_height(icon);
    int stride = cairo_image_surface_get_stride(icon);
    const unsigned char* data = cairo_image_surface_get_data(icon);
    // Format 32 properties travel as longs: width, height, then ARGB pixels.
    std::vector<long> words{w, h};
    for (int y = 0; y < h; ++y) {
      // Rows are addressed by stride, which can exceed width times 4.
      const auto* row = reinterpret_cast<const uint32_t*>(data + y * stride);
      for (int x = 0; x < w; ++x) words.push_back(static_cast<long>(row[x]));
    }
    XChangeProperty(d_, w_, x11::GetAtom(d_, "_NET_WM_ICON"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(words.data()), static_cast<int>(words.size()));
  }

  // The CARDINAL values of a root window property; empty when it is absent.
  std::vector<long> RootCardinals(::Window root, const char* property) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<long> values;
    // Up to 1024 longs are read, and only 32-bit CARDINAL data is accepted.
    if (XGetWindowProperty(d_, root, x11::GetAtom(d_, property), 0, 1024, False, XA_CARDINAL, &type, &format, &count,
                           &after, &data) == Success &&
        data && type == XA_CARDINAL && format == 32) {
      const long* words = reinterpret_cast<const long*>(data);
      values.assign(words, words + count);
    }
    if (data) XFree(data);
    return values;
  }

  void SetSizeHints() {
    XSizeHints hints{};
    // min equal to max keeps the window at a fixed size; USPosition asks the window manager to
    // honour the stored position.
    hints.flags = PMinSize | PMaxSize | PPosition | USPosition;
    hints.x = position_.x;
    hints.y = position_.y;
    hints.min_width = hints.max_width = size_.w;
    hints.min_height = hints.max_height = size_.h;
    XSetWMNormalHints(d_, w_, &hints);
  }

  Display* d_;
  ::Window w_ = 0;
  Size size_;
  Point position_;
};

}  // namespace

std::unique_ptr<X11Display> X11Display::Open(Loop* loop) {
  Display* d = x11::OpenDisplay();
  if (!d) return nullptr;
  // The constructor is private, so make_unique cannot be used here.
  return std::unique_ptr<X11Display>(new X11Display(loop, d));
}

X11Display::X11Display(Loop* loop, Display* display) : loop_(loop), display_(display) {}

X11Display::~X11Display() {
  // A broken connection is left alone: Xlib has nothing more to say on it.
  if (!lost()) XCloseDisplay(display_);
}

// The connection's socket, which the loop can wait on.
int X11Display::fd() const { return ConnectionNumber(display_); }

// XQLength counts events already read into Xlib without touching the socket.
bool X11Display::HasQueued() const { return !lost() && XQLength(display_) > 0; }

bool X11Display::lost() const { return x11::IsLost(display_); }

void X11Display::Flush() {
  if (!lost()) XFlush(display_);
}

std::unique_ptr<NativeWindow> X11Display::CreateWindow(const NativeSpec& spec) {
  if (lost()) return nullptr;
  return std::make_unique<X11Window>(display_, spec);
}

bool X11Display::Pump() {
  bool any = false;
  // The atoms are looked up once per Pump rather than once per event.
  Atom protocols = x11::GetAtom(display_, "WM_PROTOCOLS");
  Atom delete_window = x11::GetAtom(display_, "WM_DELETE_WINDOW");
  Atom window_message = x11::GetAtom(display_, kWindowMessageAtom);
  // XPending flushes and reads from the socket. The loop stops as soon as the connection is marked
  // lost.
  while (!lost() && XPending(display_) > 0) {
    XEvent e;
    XNextEvent(display_, &e);
    any = true;
    Window* w = loop_->FindWindow(e.xany.window);
    // Events for windows the loop does not know, such as ones already closed, are dropped.
    if (!w) continue;
    switch (e.type) {
      case Expose:
        // Only the last Expose of a series triggers a repaint.
        if (e.xexpose.count == 0) w->OnExpose();
        break;
      case ConfigureNotify:
        w->OnConfigure({e.xconfigure.width, e.xconfigure.height});
        break;
      case MotionNotify:
        w->OnMouseMove({e.xmotion.x, e.xmotion.y});
        break;
      case LeaveNotify:
        w->OnMouseLeave();
        break;
      case ButtonPress:
        // Only the left button is handled.
        if (e.xbutton.button != Button1) break;
        if (w->InCaption({e.xbutton.x, e.xbutton.y})) {
          // Let the window manager move the window (_NET_WM_MOVERESIZE, 8 = move).
          XUngrabPointer(display_, CurrentTime);
          x11::SendClientMessage(display_, DefaultRootWindow(display_), e.xbutton.window, "_NET_WM_MOVERESIZE",
                                 e.xbutton.x_root, e.xbutton.y_root, 8, Button1, 1);
        } else {
          w->OnButtonPress({e.xbutton.x, e.xbutton.y});
        }
        break;
      case ButtonRelease:
        if (e.xbutton.button == Button1) w->OnButtonRelease({e.xbutton.x, e.xbutton.y});
        break;
      case KeyPress: {
        char text[32] = {};
        KeySym sym = 0;
        // One byte of the buffer stays free.
        int n = XLookupString(&e.xkey, text, sizeof text - 1, &sym, nullptr);
        // Backspace is checked by keysym before any text, because its text would be a control
        // character that OnTextInput rejects.
        if (sym == XK_BackSpace) w->OnBackspace();
        else if (n > 0) w->OnTextInput(std::string_view(text, static_cast<size_t>(n)));
        break;
      }
      case ClientMessage:
        if (e.xclient.message_type == protocols && static_cast<Atom>(e.xclient.data.l[0]) == delete_window) {
          w->OnCloseRequested();
        } else if (e.xclient.message_type == window_message && e.xclient.format == 32) {
          w->OnClientMessage(static_cast<uint32_t>(e.xclient.data.l[0]), e.xclient.data.l[1], e.xclient.data.l[2]);
        }
        break;
      default:
        break;
    }
  }
  return any;
}

}  // namespace ui
