/*
 * Makes errors that carry a code, an HTTP status and a message, and defines the shared ones. In
 * each predefined error the code equals the status.
 */
#include "service/errors/response.h"

namespace service::errors {

Error NewResponse(int code, int status_code, std::string message) {
  // The constructor takes the message before the status, unlike this function's parameters.
  return Error(std::make_shared<ResponseError>(code, std::move(message), status_code));
}

Error New400Response(std::string message) { return NewResponse(400, 400, std::move(message)); }

// Matched by identity: New400Response with this same message gives a different error. These are
// built during static initialization, so initializers in other source files must not rely on them.
const Error ErrBadRequest = NewResponse(400, 400, "请求发生错误");
const Error ErrInvalidParent = NewResponse(400, 400, "无效的父级节点");
const Error ErrNotAllowDeleteWithChild = NewResponse(400, 400, "含有子级，不能删除");
const Error ErrNotAllowDelete = NewResponse(400, 400, "资源不允许删除");
const Error ErrInvalidUserName = NewResponse(400, 400, "无效的用户名");
const Error ErrInvalidPassword = NewResponse(400, 400, "无效的密码");
const Error ErrInvalidUser = NewResponse(400, 400, "无效的用户");
const Error ErrUserDisable = NewResponse(400, 400, "用户被禁用，请联系管理员");
const Error ErrNoPerm = NewResponse(401, 401, "无访问权限");
const Error ErrInvalidToken = NewResponse(401, 401, "令牌失效");
const Error ErrNotToken = NewResponse(401, 401, "未找到令牌");
const Error ErrNotFound = NewResponse(404, 404, "资源不存在");
const Error ErrMethodNotAllow = NewResponse(405, 405, "方法不被允许");
const Error ErrTooManyRequests = NewResponse(429, 429, "请求过于频繁");
const Error ErrInternalServer = NewResponse(500, 500, "服务器发生错误");

}  // namespace service::errors
