#pragma once
class SftpSession;
