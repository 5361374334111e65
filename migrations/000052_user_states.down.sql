DROP TABLE IF EXISTS user_states;
