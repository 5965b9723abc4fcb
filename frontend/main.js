const STORAGE_KEY = "quorvel_server_url";
