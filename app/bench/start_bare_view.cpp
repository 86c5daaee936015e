// The floor that the start benchmark compares the program against: a bare
// WebKitGTK window pair showing the program's two built pages (their HTML,
// scripts, styles, images and fonts, read from the web build's folder), the
// second view related to the first so both share one web process, hardware
// acceleration off, the "opening" window shown and the "session" one hidden,
// sized as the program's. Nothing answers the pages' calls: a call is
// refused at once, so each page settles in the state it shows without a core.
//
//   start_bare_view DIST_FOLDER
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace {

std::string dist;

const char* content_type(const std::string& path) {
  auto ends = [&](const char* tail) {
    const std::string t(tail);
    return path.size() >= t.size() && path.compare(path.size() - t.size(), t.size(), t) == 0;
  };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".woff2")) return "font/woff2";
  if (ends(".woff")) return "font/woff";
  return "application/octet-stream";
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  std::ifstream in(dist + path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) bytes.clear();
  if (path.find("..") != std::string::npos || bytes.empty()) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such file");
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  GBytes* body = g_bytes_new(bytes.data(), bytes.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(bytes.size()));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type(path));
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(body);
}

gboolean refuse(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply* reply, gpointer) {
  webkit_script_message_reply_return_error_message(reply, "no core in the bare view");
  return TRUE;
}

GtkWidget* window_with(WebKitWebContext* context, WebKitWebView* related, const char* page, int width, int height) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Bare view");
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "tesk", nullptr);
  g_signal_connect(ucm, "script-message-with-reply-received::tesk", G_CALLBACK(refuse), nullptr);
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GObject* view = related ? G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                                                  ucm, "settings", settings, nullptr))
                          : G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                                  ucm, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(ucm);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_realize(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), (std::string("tesk://localhost/windows/") + page + "/index.html").c_str());
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  return window;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: start_bare_view DIST_FOLDER\n");
    return 2;
  }
  dist = argv[1];
  gtk_init(&argc, &argv);
  // Web storage in the home folder, as the program keeps its own.
  const std::string base = std::string(g_get_user_data_dir()) + "/bare-view/webview";
  const std::string cache = std::string(g_get_user_cache_dir()) + "/bare-view/webview";
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", base.c_str(),
                                                                   "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_register_uri_scheme(context, "tesk", serve, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "tesk");
  GtkWidget* opening = window_with(context, nullptr, "opening", 860, 640);
  WebKitWebView* first = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(opening)));
  window_with(context, first, "session", 707, 517);
  gtk_widget_show_all(opening);
  gtk_main();
  return 0;
}
