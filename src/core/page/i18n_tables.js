// Translation tables. The page's own text is Simplified Chinese; these turn it (and the messages
// the client and the account service send) into Traditional Chinese or English.

// Mainland to Taiwan vocabulary, applied before the character map.
const TW_PHRASES = [
  ['网络', '網路'], ['登录', '登入'], ['账号', '帳號'], ['信息', '資訊'], ['默认', '預設'], ['设置', '設定'],
  ['用户', '用戶'], ['软件', '軟體'], ['程序', '程式'], ['视频', '影片'], ['支持', '支援'], ['服务器', '伺服器'],
  ['本地', '本機'], ['文件', '檔案'], ['链接', '連結'], ['地址', '位址'], ['数据', '資料'], ['打印机', '印表機'],
  ['在线', '線上'], ['注册', '註冊'], ['激活', '啟用'], ['优化', '最佳化'], ['质量', '品質'], ['屏幕', '螢幕'],
  ['内存', '記憶體'], ['代码', '程式碼'], ['刷新', '重新整理'], ['菜单', '選單'], ['游戏', '遊戲'],
];

// Simplified to Traditional, one character each (the characters this product's texts use).
const TW_CHARS =
  '网網络絡录錄账賬号號设設户戶码碼验驗证證获獲发發请請输輸邮郵误誤败敗连連断斷开開关關权權员員启啟动動还還没沒时時' +
  '长長购購买買会會仅僅节節点點载載选選择擇线線负負迟遲无無暂暫国國区區务務换換认認为為态態显顯隐隱记記忆憶册冊欢歡' +
  '来來创創确確钮鈕签簽领領额額余餘优優订訂单單绑綁现現题題问問见見于於检檢语語简簡体體随隨统統级級页頁讯訊类類过過' +
  '续續两兩须須将將达達传傳递遞浏瀏览覽后後说說岚嵐导導桥橋试試实實际際应應该該满滿间間测測报報错錯计計复復终終块塊' +
  '图圖标標环環门門闭閉击擊钟鐘备備处處视視频頻乐樂戏戲顺順畅暢稳穩项項丢丟规規则則陆陸华華湾灣韩韓兰蘭罗羅亚亞纽紐' +
  '约約伦倫东東尔爾硅矽电電联聯专專宽寬读讀写寫销銷转轉历歷细細条條参參数數状狀让讓缓緩经經储儲积積币幣价價钱錢银銀' +
  '苹蘋宝寶扫掃维維护護众眾议議词詞汇匯总總变變极極热熱质質准準旧舊这這个個么麼们們从從并並对對围圍气氣压壓帮幫凭憑' +
  '据據称稱险險赠贈奖獎励勵团團队隊卫衛资資产產锁鎖释釋触觸扩擴虑慮虚虛拟擬适適贴貼链鏈离離邻鄰远遠运運营營庆慶纪紀' +
  '馈饋荐薦驳駁与與内內冻凍双雙听聽头頭审審尽盡弹彈当當机機监監种種笔筆结結许許访訪诊診询詢详詳谢謝财財费費' +
  '进進里裡预預话話';

// English: whole sentences first.
const EN_DICT = `岚途|Varkel
欢迎回来|Welcome back
邮箱|Email
密码|Password
显示密码|Show password
邮件验证码|Email code
获取验证码|Get code
记住账号|Remember me
登录|Sign in
登录中…|Signing in…
忘记密码|Forgot password
立即注册|Sign up
创建新账号|Create an account
密码（至少 6 位）|Password (at least 6 characters)
再次输入密码|Repeat the password
注册中…|Signing up…
返回登录|Back to sign-in
重置密码|Reset password
新密码（至少 6 位）|New password (at least 6 characters)
确认重置|Reset
提交中…|Submitting…
用户|User
到期时间：|Expires: 
VIP到期：|VIP until: 
到期时间|Expires
VIP到期|VIP until
签到领时长|Check in for time
今日已签到 ✓|Checked in today ✓
今日已签到|Already checked in today
连接|Connect
已连接|Connected
未连接|Not connected
连接中…|Connecting…
断开中…|Disconnecting…
选择节点|Choose a node
智能线路|Smart route
智能|Smart
下载|Download
上传|Upload
流量|Traffic
路由|Routing
智能路由|Smart routing
全局路由|Global routing
购买VIP|Get VIP
网络加速|Accelerate
设置|Settings
套餐加载中…|Loading plans…
普通用户|Standard user
VIP会员|VIP member
（VIP）| (VIP)
（普通用户）| (standard)
语言|Language
主题|Theme
简体中文|简体中文
亮色|Light
暗色|Dark
跟随系统|Follow system
我的|Mine
我的订单|My orders
修改密码|Change password
绑定邀请码|Bind invitation code
邀请用户返利|Referral rewards
佣金提现|Withdraw commission
切换账号|Switch account
帮助|Help
常见问题|FAQ
提交工单|Submit a ticket
工单列表|Ticket list
邀请记录|Invitation records
关于|About
前往官网|Visit website
检查新版本|Check for updates
返回|Back
刷新|Refresh
用户中心|User centre
用户信息|Profile
账户类型|Account type
用户名|User name
购买 / 续费 VIP|Buy / renew VIP
原密码|Current password
再次输入新密码|Repeat the new password
保存修改|Save
保存中…|Saving…
加载中…|Loading…
路由设置|Routing settings
分流模式|Routing mode
浏览器和常用程序通过系统代理走加速|Browsers and common programs are accelerated through the system proxy
所有程序的流量都走加速，需要管理员权限|All programs' traffic is accelerated; needs administrator rights
分流隧道|Split tunnel
允许访问本地网络|Allow local network access
打印机、NAS 等本地设备直接连接|Local devices such as printers and NAS connect directly
排除中国大陆流量|Exclude mainland China traffic
中国大陆网站和地址直接连接，两种模式都生效|Mainland Chinese sites and addresses connect directly, in both modes
转发 UDP 流量|Carry UDP traffic
语音通话、游戏和 QUIC 也走加速|Voice calls, games and QUIC are accelerated too
当前线路不能转发 UDP，境外 UDP 流量不会发出|This line cannot carry UDP; UDP to foreign destinations is not sent
断网保护|Kill switch
全局路由时只允许客户端自己的连接离开本机，意外退出后也保持，直到下次启动或在此关闭|In global mode only the client's own connections leave this computer, also after an unexpected exit, until the next start or until switched off here
本地代理|Local proxy
SOCKS5代理|SOCKS5 proxy
SOCKS5监听地址|SOCKS5 listen address
关闭|Close
搜索国家或节点|Search country or node
需要管理员权限|Administrator rights needed
全局路由会接管所有程序的流量，需要管理员权限。系统会弹出一次授权确认，之后自动切换为全局路由。|Global routing takes over the traffic of every program and needs administrator rights. The system asks for consent once, then global routing is switched on.
取消|Cancel
以管理员身份重启|Restart as administrator
发现新版本|New version available
稍后再说|Later
下载最新版本|Download the latest version
发现新版本，建议立即更新。|A new version is available; updating now is recommended.
请求超时|Request timed out
请先登录|Please sign in first
请先登录后再选择节点|Please sign in before choosing a node
请先选择线路节点|Please choose a node first
加载节点中…|Loading nodes…
负载+延迟|Load + latency
已选|Selected
选择|Choose
体验用户|Trial
需 VIP|VIP only
无时长|No time left
未知|Unknown
没有匹配的节点|No matching nodes
暂无可用节点|No nodes available
您已经没有时长，请购买VIP会员|You have no time left; please buy VIP
该节点仅限 VIP 会员使用，请购买VIP会员|This node is for VIP members only; please buy VIP
该节点已满载，请选择其他节点|This node is full; please choose another
正在切换节点…|Switching node…
已选择节点，点击连接|Node chosen; tap to connect
正在启用全局路由…|Enabling global routing…
保存失败|Save failed
切换失败|Switch failed
开启失败|Could not turn on
地址无效|Invalid address
已保存监听地址|Listen address saved
SOCKS5 代理已开启|SOCKS5 proxy on
SOCKS5 代理已关闭|SOCKS5 proxy off
未获得管理员权限|Administrator rights were not granted
未获得管理员权限（已取消或启动失败），保持智能路由|Administrator rights were not granted (cancelled or failed to start); smart routing stays
正在以管理员身份重启客户端…|Restarting the client as administrator…
重启超时，请稍后重试|Restart timed out; please try again later
全局路由需要管理员权限|Global routing needs administrator rights
请输入邮箱|Please enter your email
邮箱格式不正确|Invalid email address
请输入密码|Please enter your password
请输入邮件中的验证码|Please enter the code from the email
登录失败|Sign-in failed
注册失败|Sign-up failed
重置失败|Reset failed
发送失败|Sending failed
发送中…|Sending…
验证码已发送至邮箱，10 分钟内有效|Code sent to your email; valid for 10 minutes
密码至少 6 位|Password must have at least 6 characters
两次输入的密码不一致|The passwords do not match
新密码至少 6 位|New password must have at least 6 characters
请输入原密码|Please enter the current password
新密码不能与原密码相同|The new password must differ from the current one
两次输入的新密码不一致|The new passwords do not match
修改失败|Change failed
密码修改成功，请重新登录|Password changed; please sign in again
密码已重置，请用新密码登录|Password reset; please sign in with the new password
注册成功，已自动登录|Signed up and signed in
请登录|Please sign in
签到失败|Check-in failed
已签到|Checked in
签到成功，获得 1 小时时长|Checked in: 1 hour added
已刷新|Refreshed
未开通|Not active
（已过期）| (expired)
检查失败|Check failed
无法获取最新版本信息|Could not get the latest version
已是最新版本|You have the latest version
已在浏览器中打开下载地址|Download page opened in the browser
打开下载失败|Could not open the download
打开失败|Could not open
登录已过期，请重新登录|Session expired; please sign in again
账号已在其他设备登录，本机已断开连接并退出登录|Your account signed in on another device; this one was disconnected and signed out
解析失败|Could not read the answer
未登录|Not signed in
邮箱或密码不能为空|Email and password must not be empty
节点已下线，请重新选择节点|The node is offline; please choose another
节点正在准备中，请稍后再连|The node is being prepared; please connect again shortly
节点凭据异常，请稍后重试|Node credentials are invalid; please try again later
官网地址未配置，请联系客服|The website address is not configured; please contact support
暂无可用的下载地址|No download address available
只能使用本机地址 127.0.0.1，避免被局域网访问|Only the local address 127.0.0.1 may be used, so the LAN cannot reach it
地址格式应为 127.0.0.1:端口|The address must be 127.0.0.1:port
端口范围为 1024-65535|The port must be between 1024 and 65535
过期|Expired
连接失败|Connection failed
断开失败|Disconnect failed
选择失败|Selection failed
下单失败|Order failed
支付失败|Payment failed
绑定失败|Binding failed
订单加载失败|Could not load orders
加载失败|Loading failed
提交失败|Submitting failed
绑定|Bind
绑定中…|Binding…
绑定成功|Bound
确定|OK
全部|All
其他|Other
上一页|Previous
下一页|Next
余额不足|Insufficient balance
余额不足，可邀请好友获得返利|Insufficient balance; invite friends to earn rewards
余额支付|Pay with balance
支付宝|Alipay
微信支付|WeChat Pay
银联|UnionPay
USDT支付|USDT
支付方式|Payment method
支付时间|Paid at
支付金额|Amount
去支付|Pay
去购买VIP|Get VIP
我已完成支付|I have paid
支付中…|Paying…
等待支付…|Waiting for payment…
查询中…|Checking…
创建订单中…|Creating order…
重新打开付款页|Reopen the payment page
确定使用余额支付？|Pay with your balance?
支付成功，VIP 已开通|Payment complete; VIP is active
VIP 已开通|VIP is active
暂未收到付款，请稍后再试|No payment received yet; please try again later
支付链接已失效，请重新下单|The payment link has expired; please order again
订单已过期，请重新下单|The order has expired; please order again
订单不存在|Order not found
订单号|Order number
订单号已复制|Order number copied
暂无订单|No orders yet
购买 VIP 后，订单会显示在这里|Orders appear here after you buy VIP
暂无套餐|No plans available
请选择套餐|Please choose a plan
暂无可用的支付方式|No payment methods available
支付通道即将开放，敬请期待|Payment is coming soon
感谢购买，可以关闭此窗口。|Thank you; you may close this window.
订单超时未支付，请关闭窗口后重新下单。|The order timed out; close the window and order again.
没能自动打开浏览器，请点「重新打开付款页」。|The browser did not open; tap "Reopen the payment page".
订单未完成支付，付款后可在「我的订单」中查看|The order is unpaid; after paying, see it under "My orders"
系统充值|System top-up
请输入邀请码|Please enter an invitation code
不能绑定自己的邀请码|You cannot bind your own code
每个账号只能绑定一次，绑定后不可更改，请确认邀请码无误|Each account can bind once and cannot change it; check the code
（不可更改）| (cannot be changed)
我的推荐码|My referral code
推荐码已复制|Referral code copied
暂无邀请记录，快去邀请好友吧|No invitations yet; invite your friends
返利余额长期有效，永不过期。|Rewards never expire.
返利金额可直接购买 VIP 会员；|Rewards can buy VIP directly;
申请提现|Request withdrawal
请输入提现金额|Please enter an amount
请输入正确的金额（最多两位小数）|Please enter a valid amount (at most two decimals)
请输入登录密码|Please enter your password
请填写正确的 TRC20 地址（T 开头，34 位）|Please enter a valid TRC20 address (starts with T, 34 characters)
保存收款地址|Save payout address
收款地址已保存|Payout address saved
提现申请已提交，等待审核打款|Withdrawal submitted; awaiting review
提现暂未开放。|Withdrawals are not open yet.
提现不收手续费|No withdrawal fee
有一笔正在审核|One request is under review
暂无提现记录|No withdrawals yet
审核中|Under review
已打款|Paid out
已驳回|Rejected
提现中（冻结）|Withdrawing (frozen)
待处理|Pending
已回复|Answered
已关闭|Closed
客服回复|Support reply
请填写标题|Please enter a title
请填写内容|Please enter the content
标题请写 2 个字以上|The title needs at least 2 characters
内容请写 5 个字以上|The content needs at least 5 characters
工单已提交，客服会尽快处理|Ticket submitted; support will answer soon
还没有提交过工单|No tickets yet
暂无内容|Nothing here yet
文章不存在|Article not found
复制全文|Copy all
已复制全文|Copied
‹ 返回列表|‹ Back to list
未知的记录类型|Unknown record type
预计到期时间|Expected expiry
最低提现|Minimum withdrawal
人|people
天|days
小时|hours
元|CNY
元/天|CNY/day
条|items
香港|Hong Kong
台湾|Taiwan
日本|Japan
美国|United States
新加坡|Singapore
韩国|South Korea
德国|Germany
英国|United Kingdom
法国|France
荷兰|Netherlands
加拿大|Canada
澳大利亚|Australia
俄罗斯|Russia
印度|India
巴西|Brazil
土耳其|Turkey
中国|China
节点|Node
共|Total
账号|Account
客户端|Client
版本|Version
当前版本|Current version
最新版本|Latest version
网络错误|Network error
服务器错误|Server error
操作成功|Done
操作失败|Failed
参数错误|Invalid parameters
验证码错误|Wrong code
验证码已过期|The code has expired
邮箱已被注册|This email is already registered
用户不存在|No such user
密码错误|Wrong password
账号或密码错误|Wrong email or password
账号已被禁用|This account is disabled
请求过于频繁，请稍后再试|Too many requests; please try again later
服务暂时不可用|Service temporarily unavailable
无法连接服务器|Cannot reach the server
提交|Submit
标题|Title
内容|Content
金额|Amount
状态|Status
时间|Time
已完成|Completed
未支付|Unpaid
已支付|Paid
已取消|Cancelled
已过期|Expired
复制|Copy
已复制|Copied
分享|Share
邀请码|Invitation code
推荐码|Referral code
收款地址|Payout address
手续费|Fee
提现|Withdraw
余额|Balance
返利|Rewards
佣金|Commission
首购优惠|First-purchase discount
限时优惠|Limited offer
推荐|Recommended
热门|Popular
月|month
年|year
季|quarter
连接超时|Connection timed out
连接已断开|Disconnected
正在连接|Connecting
正在断开|Disconnecting
切换成功|Switched
设置已保存|Settings saved
保存成功|Saved
重试|Retry
确认|Confirm
完成|Done
下一步|Next
上一步|Back
我知道了|Got it
联系客服|Contact support
客服|Support
官网|Website
退出登录|Sign out
登录成功|Signed in
注册成功|Signed up
发送成功|Sent
绑定邀请码后，双方各得|After binding, both of you get
邀请好友注册并绑定推荐码；|Invite friends to sign up and bind your code;
线路|Line
智能选择|Smart choice
自动选择|Automatic
延迟|Latency
负载|Load
满载|Full
维护中|Under maintenance
离线|Offline
在线|Online
免费|Free
试用|Trial
会员|Member
到期|Expires
永久|Permanent
剩余时长|Time left
无限制|Unlimited
已签到 ✓|Checked in ✓
签到|Check in
暂无数据|No data
请稍候…|Please wait…
处理中…|Processing…
请检查网络连接|Please check your network connection
正在检查更新…|Checking for updates…
下载中…|Downloading…
安装|Install
更新|Update
立即更新|Update now
忽略|Ignore
打开|Open
隐藏|Hide
显示|Show
退出|Quit
系统代理|System proxy
代理端口|Proxy port
规则更新|Rules update
规则已更新|Rules updated
规则更新失败|Rules update failed
直连|Direct
代理|Proxy
全局|Global
本机|This device
局域网|Local network
端口|Port
地址|Address
开启|On
关闭中…|Turning off…
开启中…|Turning on…
节点连接失败|Node connection failed
正在检查节点…|Checking the node…
正在连接节点…|Connecting to the node…
正在设置系统代理…|Setting the system proxy…
正在启动全局路由…|Starting global mode…
正在取消…|Cancelling…
断开连接|Disconnect
详情|Details
诊断信息|Diagnostics
日志文件：|Log file: 
开机自启动|Start at login
启动时自动连接|Connect on start
无法写入自启动项|Cannot write the autostart entry
应付金额|Amount due
套餐|Plans
套餐：|Plan: 
订单号：|Order number: 
支付方式|Payment method
支付成功|Payment complete
付款页已在浏览器中打开，USDT 到账后 VIP 自动开通。|The payment page is open in your browser; VIP starts automatically once the USDT arrive.
返利余额|Reward balance
可提现余额|Withdrawable balance
当前收款地址：|Current payout address: 
未设置 · 提现前需先填写|Not set · add one before withdrawing
TRC20 收款地址（T 开头）|TRC20 payout address (starts with T)
登录密码|Account password
提现金额|Amount to withdraw
返利佣金仅支持提现到 TRC20 网络的 USDT 地址。|Rewards are paid out only to a USDT address on the TRC20 network.
返利佣金仅支持提现到 TRC20 网络的 USDT 地址。提现暂未开放。|Rewards are paid out only to a USDT address on the TRC20 network. Withdrawals are not open yet.
审核通过后由财务人员以 USDT 打款|After review our finance staff pay you in USDT
进度可在下方提现记录中查看|Follow the progress in the withdrawal history below
提现记录|Withdrawal history
邀请好友注册并绑定推荐码；|Invite friends to sign up and bind your referral code;
标题（2-100 字）|Title (2–100 characters)
请描述遇到的问题（5-2000 字）|Describe the problem (5–2000 characters)
日卡|Day pass
周卡|Weekly
月卡|Monthly
季卡|Quarterly
半年卡|Half-year
年卡|Yearly
热销|Best seller
推荐|Recommended
超值|Best value`;

// Sentences with numbers or names inside: [pattern, replacement function of the match].
const EN_PATTERNS = [
  [/^(\d+)s 后重发$/, m => 'Resend in ' + m[1] + 's'],
  [/^(\d+)% 已选$/, m => m[1] + '% selected'],
  [/^已用 (.+)$/, m => 'Used ' + m[1]],
  [/^(.+) · (\d+) 个节点$/, m => trEn(m[1]) + ' · ' + m[2] + (m[2] === '1' ? ' node' : ' nodes')],
  [/^节点 (.+)$/, m => 'Node ' + m[1]],
  [/^用户(\d+)$/, m => 'User ' + m[1]],
  [/^正在切换为(.+)…$/, m => 'Switching to ' + trEn(m[1]).toLowerCase() + '…'],
  [/^已切换为(.+)$/, m => 'Switched to ' + trEn(m[1]).toLowerCase()],
  [/^v(.+)（当前 v(.+)）$/, m => 'v' + m[1] + ' (current v' + m[2] + ')'],
  [/^(.+)（已过期）$/, m => m[1] + ' (expired)'],
  [/^(.+)，请登录$/, m => trEn(m[1]) + '; please sign in'],
  [/^节点连接失败: (.*)$/, m => 'Node connection failed: ' + m[1]],
  [/^无法连接账号服务: (.*)$/, m => 'Cannot reach the account service: ' + m[1]],
  [/^无法打开浏览器: (.*)$/, m => 'Cannot open the browser: ' + m[1]],
  [/^无法定位客户端程序: (.*)$/, m => 'Cannot locate the client program: ' + m[1]],
  [/^无法获取版本信息: (.*)$/, m => 'Cannot get version information: ' + m[1]],
  [/^所有线路都失败了:([\s\S]*)$/, m => 'Every line failed:' + m[1]],
  [/^端口 (\S+) 无法监听（可能被占用）：(.*)$/, m => 'Port ' + m[1] + ' cannot be listened on (maybe in use): ' + m[2]],
  [/^(.+) 不是合法的 http\/https URL: (.*)$/, m => m[1] + ' is not a valid http/https URL: ' + m[2]],
  [/^共 (\d+) 条$/, m => m[1] + ' items'],
  [/^共 (\d+) 笔订单$/, m => m[1] + ' orders'],
  [/^共邀请 (\d+) 人$/, m => m[1] + ' invited'],
  [/^累计成功邀请：(.*)$/, m => 'Successful invitations: ' + trEn(m[1])],
  [/^累计返利：(.*)$/, m => 'Total rewards: ' + trEn(m[1])],
  [/^绑定时间：(.*)$/, m => 'Bound at: ' + m[1]],
  [/^可提现 ¥(.*)$/, m => 'Withdrawable ¥' + m[1]],
  [/^当前余额 ¥(.*)，支付后剩余 ¥(.*)$/, m => 'Balance ¥' + m[1] + '; ¥' + m[2] + ' left after paying'],
  [/^当前余额 ¥(.*)$/, m => 'Balance ¥' + m[1]],
  [/^手续费 ¥(.*)$/, m => 'Fee ¥' + m[1]],
  [/^本次手续费 ¥(.*)$/, m => 'Fee this time ¥' + m[1]],
  [/^本次支付 ¥(.*)，剩余余额 ¥(.*)$/, m => 'You paid ¥' + m[1] + '; balance left ¥' + m[2]],
  [/^本次支付 ¥(.*)$/, m => 'You pay ¥' + m[1]],
  [/^需支付 (.*)$/, m => 'To pay ' + trEn(m[1])],
  [/^确认提现 ¥(.*)？审核期间这笔金额会被冻结。$/, m => 'Withdraw ¥' + m[1] + '? The amount is frozen during review.'],
  [/^单次提现不能低于 ¥(.*)$/, m => 'A withdrawal must be at least ¥' + m[1]],
  [/^确认绑定 (.+)（不可更改）$/, m => 'Confirm binding ' + m[1] + ' (cannot be changed)'],
  [/^绑定邀请码后，双方各得 (.+) VIP 时长$/, m => 'Bind an invitation code and you both get ' + enBonus(m[1]) + ' of VIP time'],
  [/^绑定成功，双方各得 (.+) VIP 时长$/, m => 'Bound: you both get ' + enBonus(m[1]) + ' of VIP time'],
  [/^邀请好友注册并绑定推荐码，双方各得 (.+) VIP 时长；$/, m => 'Invite friends to sign up and bind your referral code: you both get ' + enBonus(m[1]) + ' of VIP time;'],
  [/^好友每次充值，您将获得充值金额 (.+)% 的返利金额；$/, m => 'Each time a friend tops up, you get ' + m[1] + '% of the amount as a reward;'],
  [/^提现手续费：每次 (.+)%，从提现金额里扣$/, m => 'Withdrawal fee: ' + m[1] + '% each time, taken from the amount'],
  [/^(\d+(?:\.\d+)?|--)元\/天$/, m => '¥' + m[1] + '/day'],
  [/^客服回复 (.*)$/, m => 'Support reply ' + m[1]],
  [/^（(.*)）$/, m => '(' + trEn(m[1]) + ')'],
  [/^套餐 (.+)$/, m => 'Plan ' + trEn(m[1])],
  [/^套餐加载失败：(.*)$/, m => 'Could not load plans: ' + trEn(m[1])],
  [/^支付成功，VIP 有效期至 (.*)$/, m => 'Payment complete; VIP until ' + m[1]],
  [/^VIP 有效期至 (.*)$/, m => 'VIP until ' + m[1]],
  [/^(\d+(?:\.\d+)?) ?(天|小时|元|人|条)$/, m => m[1] + ' ' + trEn(m[2])],
  [/^返利余额 (.*)$/, m => 'Reward balance ' + m[1]],
  [/^🎁 首购享(.*)$/, m => '🎁 First purchase: ' + trEn(m[1])],
  [/^(\d+(?:\.\d+)?)%折扣$/, m => m[1] + '% off'],
  [/^我正在使用岚途，官网 (.*?)，绑定我的推荐码 (.*?)(?:，双方各得 (.+?) VIP 时长)?，畅连专线，解锁全球网络。$/,
    m => 'I use Varkel (' + m[1] + '). Bind my referral code ' + m[2] + (m[3] ? ' and we both get ' + enBonus(m[3]) + ' of VIP time' : '') +
      ': dedicated lines to the whole internet.'],
  [/^(.+)：(.*)$/, m => FAIL_WORDS.has(m[1]) ? trEn(m[1]) + ': ' + trEn(m[2]) : null],
];
// A bonus as fmtBonus writes it ("1 天", "12 小时", "1.5 天").
function enBonus(t) {
  const m = /^(\d+(?:\.\d+)?) (天|小时)$/.exec(t);
  if (!m) return trEn(t);
  return m[1] + (m[2] === '天' ? (m[1] === '1' ? ' day' : ' days') : (m[1] === '1' ? ' hour' : ' hours'));
}
// The failure words that a detail may follow ("连接失败：请求超时").
const FAIL_WORDS = new Set(['连接失败', '断开失败', '选择失败', '保存失败', '切换失败', '登录失败', '注册失败', '重置失败',
  '发送失败', '修改失败', '签到失败', '检查失败', '打开失败', '下单失败', '支付失败', '绑定失败', '订单加载失败', '加载失败']);

// Words replaced inside longer texts (node names and the like), with spaces around them.
const EN_WORDS = [
  ['澳大利亚', 'Australia'], ['俄罗斯', 'Russia'], ['新加坡', 'Singapore'], ['土耳其', 'Turkey'], ['加拿大', 'Canada'],
  ['洛杉矶', 'Los Angeles'], ['法兰克福', 'Frankfurt'], ['香港', 'Hong Kong'], ['台湾', 'Taiwan'], ['日本', 'Japan'],
  ['美国', 'United States'], ['韩国', 'Korea'], ['德国', 'Germany'], ['英国', 'UK'], ['法国', 'France'], ['荷兰', 'Netherlands'],
  ['印度', 'India'], ['巴西', 'Brazil'], ['中国', 'China'], ['东京', 'Tokyo'], ['大阪', 'Osaka'], ['首尔', 'Seoul'],
  ['硅谷', 'Silicon Valley'], ['纽约', 'New York'], ['伦敦', 'London'], ['台北', 'Taipei'], ['线路', 'Line'], ['节点', 'Node'],
  ['专线', 'Dedicated'], ['电信', 'Telecom'], ['联通', 'Unicom'], ['移动', 'Mobile'], ['高速', 'Fast'], ['原生', 'Native'],
  ['家宽', 'Residential'], ['智能', 'Smart'],
];
